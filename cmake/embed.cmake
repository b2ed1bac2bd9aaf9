# tazrin_embed(NAME FUNCTION DIR [NPM])
# A static library NAME whose function `console::FUNCTION()` gives every file under DIR
# (names relative to DIR, "/"-separated, sorted) with its bytes, carried in the binary.
# The bytes are pulled in by the assembler (.incbin), so large files cost no compile time;
# the library is rebuilt when a file changes and the list is read again when files come or go.
#
# With NPM, DIR holds a package.json and its package-lock.json naming published files at exact
# versions. They are not kept in the source tree: the build installs the lock with `npm ci` into
# its own folder and adds to the tree each file of the object "console" of package.json, under
# its key (the name in the tree), from its value (the path below node_modules). package.json,
# package-lock.json, README.md and node_modules/ of DIR are then left out of the tree.
function(tazrin_embed NAME FUNCTION DIR)
  cmake_parse_arguments(PARSE_ARGV 3 EMB "NPM" "" "")
  file(GLOB_RECURSE own CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
  # The tree's names (sorted in byte order, as the lookup needs) and each one's file in
  # the variable _embed_file_<name>.
  set(names "")
  set(vendor_outputs "")
  if(EMB_NPM)
    list(FILTER own EXCLUDE REGEX "^(package\\.json|package-lock\\.json|README\\.md|node_modules/.*)$")
    _tazrin_embed_npm("${NAME}" "${DIR}" names vendor_outputs)
  endif()
  foreach(f IN LISTS own)
    if(f IN_LIST names)
      message(FATAL_ERROR "tazrin_embed(${NAME}): ${f} is both a file of ${DIR} and a published file")
    endif()
    list(APPEND names "${f}")
    set("_embed_file_${f}" "${DIR}/${f}")
  endforeach()
  list(SORT names COMPARE STRING)

  set(decls "")
  set(table "")
  set(deps "")
  set(i 0)
  foreach(f IN LISTS names)
    set(abs "${_embed_file_${f}}")
    set(sym "tazrin_${NAME}_${i}")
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
  if(vendor_outputs)
    # The target makes sure the files exist before the assembler reads them; the OBJECT_DEPENDS
    # below rebuild the library when they change.
    add_custom_target(${NAME}_npm DEPENDS ${vendor_outputs})
    add_dependencies(${NAME} ${NAME}_npm)
  endif()
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${deps}")
endfunction()

# The published files of DIR's package.json: `npm ci` of the lock into the build folder, then a
# copy of each file under its tree name, so that the tree has the same names whatever the
# package's own layout. Appends the names to NAMES, sets _embed_file_<name> in the caller's
# scope, and appends the copies to OUTPUTS.
function(_tazrin_embed_npm NAME DIR NAMES OUTPUTS)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  set(npm_dir "${CMAKE_CURRENT_BINARY_DIR}/${NAME}_npm")
  set(tree_dir "${CMAKE_CURRENT_BINARY_DIR}/${NAME}_published")
  set(stamp "${npm_dir}/node_modules/.package-lock.json")
  file(MAKE_DIRECTORY "${npm_dir}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${DIR}/package.json")
  file(READ "${DIR}/package.json" manifest)
  string(JSON count LENGTH "${manifest}" console)
  if(count EQUAL 0)
    message(FATAL_ERROR "tazrin_embed(${NAME}): ${DIR}/package.json names no \"console\" files")
  endif()
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E copy "${DIR}/package.json" "${DIR}/package-lock.json" "${npm_dir}"
    COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --ignore-scripts
    WORKING_DIRECTORY "${npm_dir}"
    DEPENDS "${DIR}/package.json" "${DIR}/package-lock.json"
    COMMENT "Installing the console's published files (npm ci)")
  set(names "${${NAMES}}")
  set(outputs "${${OUTPUTS}}")
  math(EXPR last "${count} - 1")
  foreach(k RANGE ${last})
    string(JSON name MEMBER "${manifest}" console ${k})
    string(JSON from GET "${manifest}" console "${name}")
    if(name MATCHES "(^|/)\\.\\.(/|$)|^/|;" OR from MATCHES "(^|/)\\.\\.(/|$)|^/")
      message(FATAL_ERROR "tazrin_embed(${NAME}): bad published file \"${name}\": \"${from}\"")
    endif()
    set(copy "${tree_dir}/${name}")
    get_filename_component(parent "${copy}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    add_custom_command(OUTPUT "${copy}"
      COMMAND ${CMAKE_COMMAND} -E copy "${npm_dir}/node_modules/${from}" "${copy}"
      DEPENDS "${stamp}"
      COMMENT "Console file ${name}")
    list(APPEND names "${name}")
    set("_embed_file_${name}" "${copy}" PARENT_SCOPE)
    list(APPEND outputs "${copy}")
  endforeach()
  set(${NAMES} "${names}" PARENT_SCOPE)
  set(${OUTPUTS} "${outputs}" PARENT_SCOPE)
endfunction()
