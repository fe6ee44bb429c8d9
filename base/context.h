// The run context handed from the entry point through the runner to each
// reader. Nothing cancels it during a run; readers do not consult it.
#ifndef BASE_CONTEXT_H_
#define BASE_CONTEXT_H_

namespace base {

struct Context {
  bool cancelled = false;
};

}  // namespace base

#endif  // BASE_CONTEXT_H_
