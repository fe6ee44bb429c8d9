# cmake -DPROMTOOL=... -DRULES=... -DTESTS=... -DOUT=... -P pushed_rules_test.cmake
# The alert rules' tests once more on the series as the Pushgateway gives
# them (METRICS_PUSHGATEWAY, scraped with honor_labels: true): the same
# samples under job="rate_crawler" instead of the node exporter's job. The
# rules must not depend on which of the two carried a series.
file(READ ${TESTS} text)
string(FIND "${text}" "job=\"node\"" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${TESTS}: no series of job \"node\" to give as pushed ones")
endif()
string(REPLACE "job=\"node\"" "job=\"rate_crawler\"" text "${text}")
string(REPLACE "job: node" "job: rate_crawler" text "${text}")
string(REPLACE "- rate-crawler.rules.yml" "- ${RULES}" text "${text}")
file(WRITE ${OUT} "${text}")
execute_process(COMMAND ${PROMTOOL} test rules ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "promtool test rules ${OUT}: ${rc}")
endif()
