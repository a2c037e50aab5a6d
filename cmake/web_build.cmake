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

include(${CMAKE_CURRENT_LIST_DIR}/markup_check.cmake)
tlx_markup_writers(${WEB_DIR}/src markup_writers)
if(markup_writers)
  message(FATAL_ERROR "innerHTML, outerHTML, insertAdjacentHTML ou dangerouslySetInnerHTML interdit dans : ${markup_writers}")
endif()

execute_process(COMMAND ${NPM} run build -- --outDir ${OUT_DIR} --emptyOutDir --logLevel warn
                WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build a échoué (${rc})")
endif()
