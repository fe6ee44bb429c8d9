/*
 * Maps a task name to its reader and page variable by searching a fixed table in order, with the
 * general reader as the fallback.
 */
#include "cmd/crawler/tasks.h"

#include "apa/apa.h"
#include "bcd/bcd.h"
#include "bdr/bdr.h"
#include "bhd/bhd.h"
#include "bnc/bnc.h"
#include "bpd/bpd.h"
#include "inf/general.h"
#include "scotia/scotia.h"
#include "vimenca/vimenca.h"

namespace crawler {

Task PickTask(const std::string& who) {
  static const Task kTasks[] = {
      {"apa", apa::ExecParser, "APA"},
      {"bcd", bcd::ExecParser, "BCD"},
      {"brd", bdr::ExecParser, "BDR"},
      {"bnc", bnc::ExecParser, "BNC"},
      {"vimenca", vimenca::ExecParser, "VIMENCA"},
      {"bhd", bhd::ExecParser, "BHD"},
      {"bpd", bpd::ExecParser, "BPD"},
      {"scotia", scotia::ExecParser, "SCOTIA"},
  };
  for (const Task& t : kTasks) {
    if (who == t.name) return t;
  }
  // An empty name lands here, and so does one in another case: "BCD" does not equal "bcd".
  return {"inf", inf::ExecParser, "GENERAL"};
}

}  // namespace crawler
