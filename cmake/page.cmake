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
  # Either tag inside a part would end the script early or hash the wrong text.
  string(FIND "${part}" "<script" opens)
  string(FIND "${part}" "</script" closes)
  if(NOT opens EQUAL -1 OR NOT closes EQUAL -1)
    message(FATAL_ERROR "${path} holds a script tag; build it with strings such as \"<\" + \"/script>\"")
  endif()
  string(APPEND script "${part}")
endforeach()
string(APPEND script "</script>")
string(REPLACE "<!--panels-->" "${script}" page "${page}")
file(WRITE "${OUT}.new" "${page}")
file(RENAME "${OUT}.new" "${OUT}")
