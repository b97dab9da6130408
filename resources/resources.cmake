# Build helpers for the program's art, included by the build files that need it.
set(UPDATER_RESOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Generates <output> (a .cpp) holding the bytes of resources/<file> as ui::art::<symbol>.
function(updater_embed_resource file symbol output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${UPDATER_RESOURCE_DIR}/${file} -DOUTPUT=${output}
            -DSYMBOL=${symbol} -P ${UPDATER_RESOURCE_DIR}/embed.cmake
    DEPENDS ${UPDATER_RESOURCE_DIR}/${file} ${UPDATER_RESOURCE_DIR}/embed.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
endfunction()

# Windows: adds the icon, the background picture, the manifest and the version
# information to a program, rebuilt whenever one of those files changes.
function(updater_add_resources target)
  if(NOT WIN32)
    return()
  endif()
  set(rc ${UPDATER_RESOURCE_DIR}/updater.rc)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
    "${UPDATER_RESOURCE_DIR}/mainicon.ico;${UPDATER_RESOURCE_DIR}/background.png;${UPDATER_RESOURCE_DIR}/updater.manifest")
endfunction()
