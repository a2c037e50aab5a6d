# Every text from disk, the model or the relay reaches the page as React text:
# no source may write markup as a string. The words are matched in any letter
# case, so no spelling of a markup writer slips through.
#   tlx_markup_writers(<folder> <out_var>): the sources under <folder> that name one.
set(TLX_MARKUP_WORDS innerhtml outerhtml insertadjacenthtml dangerouslysetinnerhtml)

function(tlx_markup_writers folder out_var)
  file(GLOB_RECURSE sources ${folder}/*.js ${folder}/*.jsx ${folder}/*.mjs ${folder}/*.ts ${folder}/*.tsx)
  set(writers "")
  foreach(source IN LISTS sources)
    file(READ ${source} text)
    string(TOLOWER "${text}" text)
    foreach(word IN LISTS TLX_MARKUP_WORDS)
      string(FIND "${text}" "${word}" at)
      if(NOT at EQUAL -1)
        list(APPEND writers ${source})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out_var} "${writers}" PARENT_SCOPE)
endfunction()

# Run as a script: fails when SOURCES_DIR holds a markup writer.
#   cmake -DSOURCES_DIR=... -P markup_check.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED SOURCES_DIR)
  tlx_markup_writers(${SOURCES_DIR} writers)
  if(writers)
    message(FATAL_ERROR "innerHTML, outerHTML, insertAdjacentHTML ou dangerouslySetInnerHTML interdit dans : ${writers}")
  endif()
endif()
