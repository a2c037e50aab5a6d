# Builds the web UI into OUT_DIR: `npm ci` only when node_modules is missing or
# older than the lock file, then `npm run build`. Several build folders share
# web/node_modules, so the whole step runs under a lock on the web folder.
#   cmake -DWEB_DIR=... -DOUT_DIR=... -DNPM=... -P web_build.cmake
file(LOCK ${WEB_DIR} DIRECTORY GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "Verrou du dossier web indisponible : ${lock_result}")
endif()

set(installed ${WEB_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci a échoué (${rc})")
  endif()
endif()

# Every text from disk, the model or the relay reaches the page as React text:
# no source may write markup as a string.
file(GLOB_RECURSE page_sources ${WEB_DIR}/src/*.js ${WEB_DIR}/src/*.jsx ${WEB_DIR}/src/*.mjs)
set(markup_writers "")
foreach(source IN LISTS page_sources)
  file(READ ${source} text)
  string(FIND "${text}" "innerHTML" at)
  if(NOT at EQUAL -1)
    list(APPEND markup_writers ${source})
  endif()
endforeach()
if(markup_writers)
  message(FATAL_ERROR "innerHTML ou dangerouslySetInnerHTML interdit dans : ${markup_writers}")
endif()

execute_process(COMMAND ${NPM} run build -- --outDir ${OUT_DIR} --emptyOutDir --logLevel warn
                WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build a échoué (${rc})")
endif()
