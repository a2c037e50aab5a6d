# The build's markup check against one source per case: a markup writer in any
# letter case is refused, plain React text passes. (No ";" in a case: it
# would split the list.)
#   cmake -DWORK_DIR=... -P markup_check_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/markup_check.cmake)

set(cases
  "refused|export const Name = ({ base }) => <b dangerouslySetInnerHTML={{ __html: base.name }} />"
  "refused|el.innerHTML = base.name"
  "refused|el.INNERHTML = base.name"
  "refused|el.outerHTML = base.name"
  "refused|el.OuterHtml = base.name"
  "refused|el.insertAdjacentHTML('beforeend', base.name)"
  "refused|el.insertadjacenthtml('beforeend', base.name)"
  "refused|<b DANGEROUSLYSETINNERHTML={{ __html: base.name }} />"
  "passes|export const Name = ({ base }) => <b>{base.name}</b>"
  "passes|el.textContent = base.name"
)
set(failures "")
set(index 0)
foreach(entry IN LISTS cases)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} want)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${entry}" ${from} -1 source)
  set(folder ${WORK_DIR}/case-${index})
  file(REMOVE_RECURSE ${folder})
  file(WRITE ${folder}/views/View.jsx "${source}\n")
  tlx_markup_writers(${folder} writers)
  if(writers)
    set(got refused)
  else()
    set(got passes)
  endif()
  if(NOT got STREQUAL want)
    list(APPEND failures "${source} : attendu ${want}, obtenu ${got}")
  endif()
  file(REMOVE_RECURSE ${folder})
  math(EXPR index "${index} + 1")
endforeach()
if(failures)
  string(REPLACE ";" "\n  " failures "${failures}")
  message(FATAL_ERROR "contrôle du balisage :\n  ${failures}")
endif()
message(STATUS "contrôle du balisage : ${index} cas conformes")
