# cmake -DRULES=... -DDOC=... -P runbook_links.cmake
# Every alert rule has a runbook_url, absolute, and each names a section of
# the operations guide by the anchor its heading gets.
cmake_policy(SET CMP0057 NEW)
file(READ ${RULES} rules)
file(STRINGS ${DOC} headings REGEX "^#+ ")
set(anchors "")
foreach(heading IN LISTS headings)
  string(REGEX REPLACE "^#+ " "" a "${heading}")
  string(TOLOWER "${a}" a)
  string(REGEX REPLACE "[^a-z0-9 _-]" "" a "${a}")
  string(REPLACE " " "-" a "${a}")
  list(APPEND anchors "${a}")
endforeach()

string(REGEX MATCHALL "\n[ ]+- alert: [A-Za-z]+" alerts "${rules}")
# Each the one base (Prometheus' external label runbook_base, or the guide
# the package installs) and an anchor.
string(REGEX MATCHALL "runbook_url: \"{{ or \\$externalLabels.runbook_base \\\\\"file:///opt/rate-crawler/share/doc/rate-crawler/operations.md\\\\\" }}#[a-z0-9_-]+\"" links "${rules}")
list(LENGTH alerts alert_count)
list(LENGTH links link_count)
if(alert_count EQUAL 0 OR NOT alert_count EQUAL link_count)
  message(FATAL_ERROR "${alert_count} alerts, ${link_count} runbook_url pointing into ${DOC}")
endif()
foreach(link IN LISTS links)
  string(REGEX REPLACE ".*#([a-z0-9_-]+)\"$" "\\1" anchor "${link}")
  if(NOT anchor IN_LIST anchors)
    message(SEND_ERROR "${link}: ${DOC} has no such section")
  endif()
endforeach()
