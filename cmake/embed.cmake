# tazrin_embed(NAME FUNCTION DIR)
# A static library NAME whose function `console::FUNCTION()` gives every file under DIR
# (names relative to DIR, "/"-separated, sorted) with its bytes, carried in the binary.
# The bytes are pulled in by the assembler (.incbin), so large files cost no compile time;
# the library is rebuilt when a file changes and the list is read again when files come or go.
function(tazrin_embed NAME FUNCTION DIR)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
  list(SORT files)
  set(decls "")
  set(table "")
  set(deps "")
  set(i 0)
  foreach(f IN LISTS files)
    set(sym "tazrin_${NAME}_${i}")
    set(abs "${DIR}/${f}")
    string(REPLACE "\\" "\\\\" esc "${abs}")
    string(REPLACE "\"" "\\\"" esc "${esc}")
    string(APPEND decls
      "__asm__(\".section .rodata\\n.balign 16\\n${sym}:\\n.incbin \\\"${esc}\\\"\\n${sym}_end:\\n.byte 0\\n.previous\\n\");\n"
      "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
    string(APPEND table "    {\"${f}\", std::string_view(${sym}, ${sym}_end - ${sym})},\n")
    list(APPEND deps "${abs}")
    math(EXPR i "${i} + 1")
  endforeach()
  if(i EQUAL 0)
    set(body "  return {};\n")
  else()
    set(body "  static const EmbeddedFile kFiles[] = {\n${table}  };\n  return kFiles;\n")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.cpp")
  file(CONFIGURE OUTPUT "${out}" CONTENT
"// Generated from ${DIR}; do not edit.
#include \"console/embedded.h\"

${decls}
namespace console {
std::span<const EmbeddedFile> ${FUNCTION}() {
${body}}
}  // namespace console
" @ONLY)
  add_library(${NAME} STATIC "${out}")
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${deps}")
endfunction()
