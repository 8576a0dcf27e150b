// Storing 100,000 scanned songs with their media in the scanner's batches, then
// listing the library, beside the sqlite3 command-line shell doing the same work
// on the same rows: importing them in one transaction, and writing the listing's
// join as JSON. After the runs it prints songs per second and the two ratios.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include "ratio_reporter.hpp"
#include "song_library.hpp"

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kovira/db/executor.hpp"
#include "kovira/db/pool.hpp"
#include "kovira/db/runner.hpp"
#include "kovira/db/schema.hpp"
#include "kovira/db/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using kovira::DbSongUpdate;
using kovira::SongMedia;
using kovira::SongStored;
using namespace kovira::db;

constexpr std::size_t kSongs = 100'000;
// The scanner's batch for a library of this size.
constexpr std::size_t kBatch = 337;

// Made on the first call and shared by the rest. The process id keeps simultaneous runs apart, and
// clearing it first drops what an earlier process with the same id left behind.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kovira-db-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Built once, so the program and the shell store the same rows.
const std::vector<SongStored>& library() {
  static const std::vector<SongStored> songs = kovira::bench::make_song_library(kSongs);
  return songs;
}

// A quote inside the text is doubled, as SQL asks: O'Neil becomes 'O''Neil'.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The bare word NULL, without quotes, keeps a missing value from being stored as text.
std::string sql_opt(const std::optional<std::string>& s) {
  return s ? sql_text(*s) : "NULL";
}

// The same rows as one transaction of INSERT statements for the shell.
const fs::path& import_script() {
  static const fs::path path = [] {
    fs::path p = work_dir() / "import.sql";
    std::ofstream out(p);
    out << "BEGIN;\n";
    // Ids count from 1 in library order, and the same number links the media row to its song.
    std::size_t id = 0;
    for (const SongStored& s : library()) {
      ++id;
      // Relies on every song of the library having a media.
      const SongMedia& m = *s.media;
      out << "INSERT INTO _songs(id,artist_name,title,title_norm,album,year,track,genre,alt_title,"
             "alt_artist) VALUES("
          << id << ',' << sql_text(s.artist_name) << ',' << sql_text(s.title) << ','
          << sql_text(s.title_norm) << ',' << sql_text(s.album) << ',' << sql_text(s.year) << ','
          << sql_text(s.track) << ',' << sql_text(s.genre) << ',' << sql_text(s.alt_title) << ','
          << sql_text(s.alt_artist) << ");\n";
      out << "INSERT INTO _song_medias(path,filename,hash,replay_gain,replay_peak,duration,"
             "media_type,song_id,sidecar_path,sidecar_filename,sidecar_media_type) VALUES("
          << sql_text(m.path) << ',' << sql_text(m.filename) << ',' << sql_text(m.hash) << ','
          << sql_opt(m.replay_gain) << ',' << sql_opt(m.replay_peak) << ',' << m.duration
          << ",'mp3'," << id << ',' << sql_opt(m.sidecar_path) << ',' << sql_opt(m.sidecar_filename)
          << ",'cdg');\n";
    }
    out << "COMMIT;\n";
    // The stream is closed as the lambda returns, so the script is wholly on disk before a shell
    // reads it.
    return p;
  }();
  return path;
}

// A database file holding only the schema.
std::string fresh_db(const std::string& name) {
  const fs::path p = work_dir() / name;
  // Without this a second iteration would open the file the first one had filled.
  fs::remove(p);
  auto conn = sqlite::Connection::open(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  conn->execute_batch(schema_script());
  return p.string();
}

// Times the whole command, the start of the shell and of sqlite3 included. A nonzero exit gives
// -1, which the callers test for before using the time.
double run_shell(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const auto end = std::chrono::steady_clock::now();
  if (rc != 0) return -1;
  return std::chrono::duration<double>(end - start).count();
}

// The library stored by the program, for the listing benchmarks.
const std::string& stored_db() {
  // Filled on first use and then shared by the edit and listing benchmarks. The edits change rows
  // but add and remove none, so the listing still finds kSongs songs.
  static const std::string path = [] {
    const std::string p = fresh_db("listing.db");
    auto pool = DbPool::open(p, PoolOptions{.max_size = 1});
    const auto& songs = library();
    for (std::size_t at = 0; at < songs.size(); at += kBatch) {
      // The batch is copied because the request takes it by move, while the library is constant
      // and used again.
      std::vector<SongStored> batch(songs.begin() + at,
                                    songs.begin() + std::min(at + kBatch, songs.size()));
      run_db_request(*pool, DbRequest::InsertStoreSongs{std::move(batch)});
    }
    return p;
  }();
  return path;
}

void BM_Store_Kovira(benchmark::State& state) {
  const auto& songs = library();
  for (auto _ : state) {
    // Creating the file, opening the pool and copying the batches stay outside the measured time.
    state.PauseTiming();
    const std::string path = fresh_db("store.db");
    auto pool = DbPool::open(path, PoolOptions{.max_size = 1});
    // Each batch is a copy, as the scanner hands over its own.
    std::vector<std::vector<SongStored>> batches;
    // 100,000 songs in batches of 337 make 297 batches, the last with 248 songs, where the end is
    // held to the list's size.
    for (std::size_t at = 0; at < songs.size(); at += kBatch) {
      batches.emplace_back(songs.begin() + at, songs.begin() + std::min(at + kBatch, songs.size()));
    }
    state.ResumeTiming();
    std::uint64_t stored = 0;
    for (auto& batch : batches) {
      DbResponse r = run_db_request(*pool, DbRequest::InsertStoreSongs{std::move(batch)});
      // A response of another kind adds nothing, so a failed batch shows up as a total short of
      // kSongs.
      if (auto* c = r.get_if<DbResponse::Count>()) stored += c->value;
    }
    if (stored != kSongs) state.SkipWithError("not every song was stored");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSongs));
}

void BM_Store_Sqlite3Floor(benchmark::State& state) {
  const std::string script = import_script().string();
  for (auto _ : state) {
    const std::string path = fresh_db("floor.db");
    const double s = run_shell("sqlite3 '" + path + "' < '" + script + "'");
    if (s < 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    // Only the time of the command counts; making the fresh database above is left out of it.
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSongs));
}

void BM_GetAllSongs_Kovira(benchmark::State& state) {
  auto pool = DbPool::open(stored_db(), PoolOptions{.max_size = 1});
  for (auto _ : state) {
    DbResponse r = run_db_request(*pool, DbRequest::GetAllSongs{});
    auto* songs = r.get_if<DbResponse::StoredSongs>();
    // The count is checked in each iteration, so a partial listing cannot pass for a fast one.
    if (!songs || songs->songs.size() != kSongs) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSongs));
}

void BM_GetAllSongs_Sqlite3Json(benchmark::State& state) {
  const std::string path = stored_db();
  // The server's own SELECT of the listing.
  const std::string query(kovira::db::stored_songs_select(kovira::db::SongOrder::AsStored));
  for (auto _ : state) {
    const double s = run_shell("sqlite3 -json '" + path + "' \"" + query + "\" > /dev/null");
    if (s < 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSongs));
}

// The host's edit of 500 songs (UPDATE_SONGS) on the stored library, which writes
// each song row and reads it back with its first media; beside the shell applying
// the same 500 updates in one transaction.
constexpr std::size_t kEdits = 500;

std::vector<DbSongUpdate> edits(int round) {
  std::vector<DbSongUpdate> out;
  for (std::size_t i = 0; i < kEdits; ++i) {
    // Steps of 197 spread the edits over the library. The largest offset, 499 * 197 = 98,303, is
    // below kSongs, so the 500 ids of a round are all different even after wrapping. Round 1
    // begins with ids 8 and 205.
    const auto id = static_cast<std::uint32_t>(1 + (i * 197 + static_cast<std::size_t>(round) * 7) % kSongs);
    const std::string n = std::to_string(round) + "-" + std::to_string(i);
    out.push_back({id, "Artist " + n, "Title " + n, "Album", "2001", "1", "Pop"});
  }
  return out;
}

void BM_Edit500_Kovira(benchmark::State& state) {
  auto pool = DbPool::open(stored_db(), PoolOptions{.max_size = 1});
  int round = 0;
  for (auto _ : state) {
    // The round goes into the new texts, so each iteration writes values the rows did not hold
    // before. Building the list is timed along with the request.
    DbResponse r = run_db_request(*pool, DbRequest::UpdateSongs{edits(++round)});
    auto* done = r.get_if<DbResponse::SongsUpdate>();
    if (!done || done->songs.size() != kEdits) state.SkipWithError("edit failed");
  }
}

void BM_Edit500_Sqlite3Floor(benchmark::State& state) {
  const std::string path = stored_db();
  // Starts far from the rounds of BM_Edit500_Kovira, which count from 1, so its texts are not
  // written a second time on the same file.
  int round = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path script = work_dir() / "edit.sql";
    {
      // The block closes the stream, which flushes the script before the shell reads it.
      std::ofstream out(script);
      out << "BEGIN;\n";
      for (const DbSongUpdate& u : edits(++round))
        out << "UPDATE _songs SET artist_name = " << sql_text(u.artist) << ", title = "
            << sql_text(u.title) << ", album = " << sql_text(u.album) << ", year = "
            << sql_text(u.year) << ", track = " << sql_text(u.track) << ", genre = "
            << sql_text(u.genre) << " WHERE id = " << u.id << ";\n";
      out << "COMMIT;\n";
    }
    state.ResumeTiming();
    const double s = run_shell("sqlite3 '" + path + "' < '" + script.string() + "'");
    if (s < 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    state.SetIterationTime(s);
  }
}

// The shell runs report their own time with UseManualTime, since their work happens in a child
// process. Benchmarks run in the order registered, so the listings read the library after the
// edits.
BENCHMARK(BM_Store_Kovira)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Store_Sqlite3Floor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Edit500_Kovira)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Edit500_Sqlite3Floor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_GetAllSongs_Kovira)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GetAllSongs_Sqlite3Json)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the flags it knows; anything still there is a mistyped argument and
  // stops the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The tests for a time above zero below keep a benchmark without a result from being divided by,
  // and leave its line out.
  auto find = [&](const std::string& prefix) { return reporter.seconds(prefix); };
  const double store = find("BM_Store_Kovira"), floor = find("BM_Store_Sqlite3Floor");
  const double list = find("BM_GetAllSongs_Kovira"), json = find("BM_GetAllSongs_Sqlite3Json");
  if (store > 0) std::printf("store: %.0f songs per second\n", kSongs / store);
  if (store > 0 && floor > 0)
    std::printf("store takes %.2f times the sqlite3 import (target: at most 2)\n", store / floor);
  const double edit = find("BM_Edit500_Kovira"), edit_floor = find("BM_Edit500_Sqlite3Floor");
  if (edit > 0 && edit_floor > 0)
    std::printf("an edit of %zu songs takes %.3f s, %.2f times sqlite3 applying them in one "
                "transaction (goal: at most 3)\n",
                kEdits, edit, edit / edit_floor);
  if (list > 0) std::printf("GetAllSongs: %.0f songs per second\n", kSongs / list);
  if (list > 0 && json > 0)
    std::printf("GetAllSongs takes %.2f times sqlite3 -json (target: at most 2)\n", list / json);
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be removed does not spoil a
  // finished run.
  fs::remove_all(work_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
