// All nine tasks at once against one database file, round after round, with
// figures changing between rounds: every change is stored exactly once and
// announced exactly once, nothing fails, the file stays sound and no
// process is left.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/harness.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

using testutil::ProcResult;
using namespace std::chrono_literals;

constexpr int kRounds = 10;

struct Task {
  const char* module;
  const char* who;
  const char* var;
};

const Task kTasks[] = {
    {"apa", "apa", "APA"},       {"bcd", "bcd", "BCD"},         {"bdr", "brd", "BDR"},
    {"bhd", "bhd", "BHD"},       {"bnc", "bnc", "BNC"},         {"bpd", "bpd", "BPD"},
    {"scotia", "scotia", "SCOTIA"}, {"vimenca", "vimenca", "VIMENCA"}, {"inf", "inf", "GENERAL"},
};

// One buy figure on a sample page: the text just before it, the figure as
// the page has it, and the record it ends up in.
struct Slot {
  const char* module;
  const char* before;
  const char* figure;
  const char* parser;
  const char* name;
};

const Slot kSlots[] = {
    {"apa", "<span id=\"currency-buy-USD\">RD$ ", "58.50", "apap",
     "asociacion popular de ahorros y prestamos"},
    {"bcd", "<span id=\"actualPurchaseValue\" class=\"valor\">", "58.6012", "bcd",
     "banco central dominicano"},
    {"bdr", "<span id=\"compraUS\">", "58.45", "brd", "banreservas"},
    {"bhd", "name=\"compra_dop\" value=\"", "58.35", "bhd", "banco hipotecario dominicano"},
    {"bnc", "<input id=\"buy\" type=\"text\" value=\"", "58.30", "bnc", "banesco"},
    {"bpd", "<input id=\"compra_peso_dolar\" type=\"text\" value=\"", "58.50", "bpd",
     "banco popular"},
    {"scotia", "<td>Sucursales</td><td>RD$", "58.20", "scotia", "scotiabank"},
    {"scotia", "<td>Cambio online</td><td>RD$", "58.40", "scotia", "scotiabank cambio online"},
    {"vimenca", "<span class=\"purchaseValue\">RD$ ", "58.25", "vimenca", "banco vimenca"},
    {"inf", "<span class=\"nombre\">Banreservas</span></td><td>", "58.40", "inf", "banreservas"},
    {"inf", "<span class=\"nombre\">BHD</span></td><td>", "58.35", "inf", "bhd"},
    {"inf", "<span class=\"nombre\">Citibank</span></td><td>", "58.40", "inf", "citibank"},
};
constexpr size_t kSlotCount = sizeof kSlots / sizeof kSlots[0];

// Slot `s` changes in round `r` (from 2 on) unless (r + s) is a multiple of
// three: about two thirds of the figures move each round.
bool Changes(int round, size_t slot) { return round >= 2 && (round + slot) % 3 != 0; }

// The figure text of a slot after `steps` changes: one hundredth up per
// change, written with as many decimals as the page uses.
std::string FigureText(const Slot& s, int steps) {
  const std::string original = s.figure;
  const int decimals = static_cast<int>(original.size() - original.find('.') - 1);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::strtod(s.figure, nullptr) + 0.01 * steps);
  return buf;
}

// A record as compared between the store and the bus.
using Key = std::tuple<std::string, std::string, double, double>;

TEST(Load, NineTasksAtOnceTenRounds) {
  testutil::TempDir pages;
  testutil::Crawl crawl(pages.path());
  const std::string dburi =
      crawl.db_path() + "?_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)&_txlock=immediate";
  // One tag per task, so that what one crawler leaves is told apart.
  std::vector<std::unique_ptr<Tag>> tags;
  for (size_t i = 0; i < std::size(kTasks); ++i) tags.push_back(std::make_unique<Tag>());
  std::vector<int> steps(kSlotCount, 0);
  long long last_id = 0;
  size_t seen_messages = 0;
  int runs = 0, changes = 0, leftovers = 0;
  const auto started = std::chrono::steady_clock::now();

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Key> expected;  // the changed slots (round 1: checked against the bus only)
    for (const Task& t : kTasks) {
      std::string page = SamplePage(t.module);
      for (size_t s = 0; s < kSlotCount; ++s) {
        if (std::string(kSlots[s].module) != t.module) continue;
        if (Changes(round, s)) {
          ++steps[s];
          expected.emplace_back(kSlots[s].parser, kSlots[s].name,
                                std::strtod(FigureText(kSlots[s], steps[s]).c_str(), nullptr), 0);
        }
        page = Replaced(page, std::string(kSlots[s].before) + kSlots[s].figure,
                           std::string(kSlots[s].before) + FigureText(kSlots[s], steps[s]));
      }
      WritePage(pages.path(), t.module, page);
    }

    const auto round_start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<testutil::Child>> children;
    for (const Task& t : kTasks) {
      children.push_back(StartCrawler(
          crawl, *tags[children.size()], t.who,
          {{"DBURI", dburi},
           {t.var, crawl.url(std::string("/") + t.module + "/sample.html")}}));
    }
    for (size_t i = 0; i < children.size(); ++i) {
      const ProcResult r = WaitCrawler(*children[i], *tags[i], 10min);
      ++runs;
      EXPECT_EQ(r.exit_code, 0) << kTasks[i].who << ": " << Describe(r);
      EXPECT_EQ(LastLine(r).value("msg", ""), "SUCCESS - task executed") << kTasks[i].who;
      for (const nlohmann::json& j : LinesAtLevel(r, "ERROR")) {
        const std::string m = j.value("msg", "");
        // The first sighting of a record looks for a latest row that is not
        // there yet; nothing else may fail.
        EXPECT_TRUE(round == 1 && m == "getting latest")
            << kTasks[i].who << " logged ERROR " << m << "\n" << Describe(r);
      }
    }
    const double round_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - round_start).count();

    // What the store took this round, and what the bus carried.
    std::vector<Key> stored;
    for (const auto& row : testutil::Query(
             crawl.db_path(),
             "SELECT h.id, h.parser, i.name, h.compra, h.venta FROM histories h JOIN "
             "institutions i ON i.id = h.name_id WHERE h.id > " + std::to_string(last_id) +
                 " ORDER BY h.id")) {
      last_id = std::max(last_id, std::atoll(row[0].c_str()));
      stored.emplace_back(row[1], row[2], std::strtod(row[3].c_str(), nullptr),
                          std::strtod(row[4].c_str(), nullptr));
    }
    const std::vector<std::string> all = crawl.Messages(seen_messages + stored.size());
    std::vector<Key> announced;
    for (size_t i = seen_messages; i < all.size(); ++i) {
      const auto m = ParseAll({all[i]});
      ASSERT_EQ(m.size(), 1u);
      const auto& after = m[0]["data"]["after"];
      EXPECT_EQ(m[0]["message"], round == 1 ? "add new institution" : "change registered");
      announced.emplace_back(after.value("parser", ""), after.value("name", ""),
                             after.value("compra", 0.0), after.value("venta", 0.0));
    }
    seen_messages = all.size();
    std::sort(stored.begin(), stored.end());
    std::sort(announced.begin(), announced.end());
    EXPECT_EQ(stored, announced) << "stored and announced differ";

    // Every changed slot once, and nothing else (round 1: everything new).
    if (round >= 2) {
      std::vector<Key> got;
      for (const Key& k : stored) got.emplace_back(std::get<0>(k), std::get<1>(k), std::get<2>(k), 0);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(got, expected);
    } else {
      for (const Slot& slot : kSlots) {
        const bool found = std::any_of(stored.begin(), stored.end(), [&](const Key& k) {
          return std::get<0>(k) == slot.parser && std::get<1>(k) == slot.name &&
                 std::get<2>(k) == std::strtod(slot.figure, nullptr);
        });
        EXPECT_TRUE(found) << slot.parser << " " << slot.name << " not stored";
      }
    }
    changes += static_cast<int>(stored.size());

    size_t left = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
      const size_t n = tags[i]->WaitGone(30s);
      EXPECT_EQ(n, 0u) << kTasks[i].who << " left processes behind:\n" << tags[i]->List();
      left += n;
    }
    leftovers += static_cast<int>(left);
    std::printf("round %2d: %zu runs, %zu changes stored, %zu announced, %zu processes left, "
                "%.1f s\n",
                round, children.size(), stored.size(), announced.size(), left, round_seconds);
    std::fflush(stdout);
  }

  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(IntegrityCheck(crawl.db_path()), "ok");
  std::printf("load: %d rounds, %d runs, %d changes stored, %zu messages, %d processes left, "
              "%.1f s wall\n",
              kRounds, runs, changes, seen_messages, leftovers, wall);
  EXPECT_EQ(static_cast<size_t>(changes), seen_messages);
}

}  // namespace
}  // namespace reliability
