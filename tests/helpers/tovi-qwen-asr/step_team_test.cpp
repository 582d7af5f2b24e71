// The choice of how many threads run a token step, fed with step times from
// a table instead of a clock: it starts at 8 threads (or the whole pool when
// smaller), never asks for more threads than the pool has or fewer than
// one, and settles on the fastest count of machines whose best count lies
// below, at or above its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "helpers/tovi-qwen-asr/step_team.h"

namespace tovi::test {
namespace {

using namespace tovi::asr;

// A machine's step time on `threads` threads: falling until `best`, then
// rising, so that every count away from the best is at least 10 % slower.
double step_ms(int threads, int best) {
  const double away = std::abs(std::log(static_cast<double>(threads) / best));
  return 30.0 * (1.0 + away);
}

TEST(QwenStepTeamTest, StartsAtEightAndStaysInsideThePool) {
  const std::pair<int, int> starts[] = {{1, 1}, {2, 2}, {3, 3}, {5, 5}, {8, 8}, {9, 8}, {15, 8}, {16, 8}};
  for (auto [started, first] : starts) {
    StepTeam team;
    EXPECT_EQ(step_team_next(team, started), first) << started;
    for (int step = 0; step < 300; ++step) {
      const int threads = step_team_next(team, started);
      ASSERT_GE(threads, 1);
      ASSERT_LE(threads, started);
      step_team_record(team, step_ms(threads, 1));
    }
  }
}

TEST(QwenStepTeamTest, SettlesOnTheFastestCount) {
  struct Case {
    int started;
    int best;    // the machine's fastest count
    int chosen;  // where the choice must end
  };
  const Case cases[] = {{15, 2, 2}, {15, 4, 4}, {15, 8, 8}, {15, 15, 15}, {8, 3, 3}, {16, 11, 11}, {2, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("pool " + std::to_string(c.started) + ", best " + std::to_string(c.best));
    StepTeam team;
    std::map<int, int> used;
    for (int step = 0; step < 400; ++step) {
      const int threads = step_team_next(team, c.started);
      if (step >= 200) used[threads]++;
      step_team_record(team, step_ms(threads, c.best));
    }
    // Late on, most steps run on the best count; the rest are probes of
    // its neighbours.
    const auto most =
        std::max_element(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(most->first, c.chosen);
    EXPECT_GE(most->second, 160);
  }
}

TEST(QwenStepTeamTest, FollowsTheMachineWhenItsLoadChanges) {
  StepTeam team;
  int threads = 0;
  // A quiet machine first (best on 11 threads), then a loaded one (best on
  // 3): the choice moves down after it.
  for (int step = 0; step < 300; ++step) {
    threads = step_team_next(team, 15);
    step_team_record(team, step_ms(threads, 11));
  }
  EXPECT_EQ(step_team_next(team, 15), 11);
  step_team_record(team, step_ms(11, 11));
  for (int step = 0; step < 300; ++step) {
    threads = step_team_next(team, 15);
    step_team_record(team, step_ms(threads, 3) * 4);
  }
  int on_three = 0;
  for (int step = 0; step < 100; ++step) {
    threads = step_team_next(team, 15);
    on_three += threads == 3;
    step_team_record(team, step_ms(threads, 3) * 4);
  }
  EXPECT_GE(on_three, 80);
}

TEST(QwenStepTeamTest, ANewPoolSizeStartsAgain) {
  StepTeam team;
  for (int step = 0; step < 200; ++step) step_team_record(team, step_ms(step_team_next(team, 15), 2));
  EXPECT_EQ(step_team_next(team, 15), 2);
  step_team_record(team, 30.0);
  EXPECT_EQ(step_team_next(team, 6), 6);
}

}  // namespace
}  // namespace tovi::test
