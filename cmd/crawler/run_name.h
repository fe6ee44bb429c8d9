// The name a run goes under in its metrics file and its snapshots.
#ifndef CMD_CRAWLER_RUN_NAME_H_
#define CMD_CRAWLER_RUN_NAME_H_

#include <string>
#include <string_view>

namespace crawler {

// The name of a run of `task`, picked from the task table for `who`: the
// task's own name, except for a WHO that names no task (the general table
// runs then, as for an unset or empty WHO, or "inf"). For such a WHO it is
// the value itself made into a safe file name, which no task's name can be,
// so that its metrics and snapshots never replace another task's: letters
// and digits stay, any other byte becomes "_" and its two hex digits, and a
// long name is cut and ends with a hash of the whole value.
std::string NameRun(std::string_view who, std::string_view task);

// For a WHO that names no task (see NameRun), says so on standard error in
// one line; for any other, nothing. Called when the general table is about
// to run, never before a run that ends first (a bad store address, a
// driver that cannot start), where the line would be false.
void SayWhoNamesNoTask(std::string_view who, std::string_view task);

}  // namespace crawler

#endif  // CMD_CRAWLER_RUN_NAME_H_
