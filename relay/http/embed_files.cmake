# Writes OUT, a C++ table of every file in DIR, for relay/http/guest_files.h. Run at build time.
file(GLOB names RELATIVE ${DIR} ${DIR}/*)
list(SORT names)
set(arrays "")
set(rows "")
set(i 0)
foreach(name ${names})
  if(IS_DIRECTORY ${DIR}/${name})
    continue()
  endif()
  if(NOT name MATCHES "^[A-Za-z0-9_.-]+$")
    message(FATAL_ERROR "guest page file with an unexpected name: ${name}")
  endif()
  file(READ ${DIR}/${name} hex HEX)
  file(SIZE ${DIR}/${name} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.m?js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  elseif(name MATCHES "\\.png$")
    set(type "image/png")
  elseif(name MATCHES "\\.json$")
    set(type "application/json")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND arrays "const unsigned char f${i}[] = {${bytes} 0};\n")
  string(APPEND rows "    {\"${name}\", \"${type}\", {reinterpret_cast<const char*>(f${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp
"// Made by relay/embed_files.cmake from relay/web/guest at build time.
#include \"relay/http/guest_files.h\"

namespace vn {

namespace {

${arrays}
const GuestFile kFiles[] = {
${rows}};

}  // namespace

const GuestFile* find_guest_file(std::string_view name) {
    for (const auto& f : kFiles)
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace vn
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
