// The task table: what WHO names, compared byte for byte; anything else is
// the general table.
#ifndef CMD_CRAWLER_TASKS_H_
#define CMD_CRAWLER_TASKS_H_

#include <string>

#include "helpers/run.h"

namespace crawler {

struct Task {
  std::string name;           // the name the runner and the metrics file use
  helpers::ParserEntry entry; // the reader's ExecParser
  const char* page_variable;  // the variable that holds the reader's page address
};

Task PickTask(const std::string& who);

}  // namespace crawler

#endif  // CMD_CRAWLER_TASKS_H_
