# Writes a C++ source that embeds the desktop's page files from the built pages
# folder (DIST) into OUT. Files that the folder lacks are left out. The source
# names each file's size and time, so a changed page rebuilds the object.
set(paths
  index.html splashpage.html player/index.html 3dare.svg mc-sm.svg
  assets/index.js assets/index2.js assets/styles.js assets/style.css assets/player.js
  assets/jszip.min.js assets/Songlist.js assets/SongStoredList.js assets/favicon.svg
  assets/favicon2.svg assets/mc-sm.svg assets/noto-music-all-400-normal.woff
  assets/noto-music-music-400-normal.woff2 assets/noto-music-latin-400-normal.woff2
  assets/noto-music-latin-ext-400-normal.woff2)

set(body "// Generated from the built pages; do not edit.\n#include <string_view>\n\n#include \"kovira/desktop/context.hpp\"\n\n")
set(table "")
set(i 0)
foreach(p IN LISTS paths)
  set(file "${DIST}/${p}")
  if(NOT EXISTS "${file}")
    continue()
  endif()
  file(SIZE "${file}" size)
  file(TIMESTAMP "${file}" stamp "%s" UTC)
  string(APPEND body "// ${p}: ${size} bytes, ${stamp}\n")
  string(APPEND body "asm(\"# ${size} ${stamp}\\n.section .rodata\\n.balign 16\\n.global kovira_page_${i}\\nkovira_page_${i}:\\n.incbin \\\"${file}\\\"\\n.global kovira_page_${i}_end\\nkovira_page_${i}_end:\\n.byte 0\\n.previous\");\n")
  string(APPEND body "extern \"C\" const char kovira_page_${i}[];\nextern \"C\" const char kovira_page_${i}_end[];\n")
  string(APPEND table "    {\"/${p}\", {kovira_page_${i}, static_cast<std::size_t>(kovira_page_${i}_end - kovira_page_${i})}},\n")
  math(EXPR i "${i} + 1")
endforeach()

string(APPEND body "\nnamespace kovira::desktop::pages {\nstruct Entry {\n  std::string_view path;\n  std::string_view bytes;\n};\nextern const Entry kEntries[];\nextern const std::size_t kEntryCount;\nconst Entry kEntries[] = {\n${table}    {\"\", {}},\n};\nconst std::size_t kEntryCount = ${i};\n}  // namespace kovira::desktop::pages\n")

file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
