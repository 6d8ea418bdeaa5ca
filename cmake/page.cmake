# Writes OUT, the page as served: PAGE with its "<!--panels-->" marker
# replaced by one inline script made of SCRIPTS ("|"-separated, in order), so
# the page stays one document whose single script the router can hash.
file(READ "${PAGE}" page)
string(FIND "${page}" "<!--panels-->" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no <!--panels--> marker")
endif()
string(REPLACE "|" ";" SCRIPTS "${SCRIPTS}")
set(script "<script>\n")
foreach(path IN LISTS SCRIPTS)
  file(READ "${path}" part)
  string(APPEND script "${part}")
endforeach()
string(APPEND script "</script>")
string(REPLACE "<!--panels-->" "${script}" page "${page}")
file(WRITE "${OUT}.new" "${page}")
file(RENAME "${OUT}.new" "${OUT}")
