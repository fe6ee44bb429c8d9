// The crawler's command line: it reads its settings from the environment
// and takes no arguments but these two.
#ifndef CMD_CRAWLER_ARGUMENTS_H_
#define CMD_CRAWLER_ARGUMENTS_H_

namespace crawler {

// When an argument is exactly "--help" or "--version" (the first such one
// counts), prints the help or the version on standard output and exits 0
// before anything of a run starts. Every other argument is ignored. Call
// first in main.
void HandleArguments(int argc, char** argv);

}  // namespace crawler

#endif  // CMD_CRAWLER_ARGUMENTS_H_
