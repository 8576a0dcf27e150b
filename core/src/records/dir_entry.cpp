/*
 * Describes DirEntry, one directory listing item, to the codec.
 */
#include "kovira/records/dir_entry.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira {

KOVIRA_RECORD(DirEntry, camel_case(), name, path, file_type, is_dir, is_media)

}  // namespace kovira
