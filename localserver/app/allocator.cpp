// The programs allocate with jemalloc (linked in every build without sanitizers):
// with glibc's allocator, memory freed on one of the many threads stays with that
// thread's arena, so a whole-library reply or a crowd of connections left the process
// holding hundreds of megabytes long after they had gone. jemalloc reads this at its
// first allocation: a thread of its own gives pages that have stayed free for ten
// seconds back to the system, whether or not the program allocates again.
extern "C" {
__attribute__((used)) const char* malloc_conf = "background_thread:true";
}
