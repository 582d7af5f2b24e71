// The choice of how many threads run a token step, fed with step times from
// a formula instead of a clock: it first tries every count of its ladder,
// never asks for more threads than the pool has, settles on the fastest
// count of machines whose best lies anywhere on the ladder (after a runoff
// between two counts the survey could not tell apart), and follows a
// machine whose best count changes, at once when the count in use slows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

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

// The counts of a pool's first steps: two steps on every rung of its
// ladder, from the lowest.
std::vector<int> survey_of(std::vector<int> ladder) {
  std::vector<int> steps;
  for (int count : ladder) steps.insert(steps.end(), {count, count});
  return steps;
}

TEST(QwenStepTeamTest, SurveysEveryCountFirstAndStaysInsideThePool) {
  const std::pair<int, std::vector<int>> ladders[] = {{3, {2, 3}},
                                                      {5, {2, 3, 4, 5}},
                                                      {8, {2, 3, 4, 6, 8}},
                                                      {9, {2, 3, 4, 6, 8, 9}},
                                                      {15, {2, 3, 4, 6, 8, 11, 15}},
                                                      {16, {2, 3, 4, 6, 8, 11, 16}}};
  for (const auto& [started, ladder] : ladders) {
    SCOPED_TRACE("pool " + std::to_string(started));
    StepTeam team;
    std::vector<int> first;
    for (size_t step = 0; step < 2 * ladder.size(); ++step) {
      first.push_back(step_team_next(team, started));
      step_team_record(team, step_ms(first.back(), 1));
    }
    EXPECT_EQ(first, survey_of(ladder));
    for (int step = 0; step < 600; ++step) {
      const int threads = step_team_next(team, started);
      ASSERT_GE(threads, 2);
      ASSERT_LE(threads, started);
      step_team_record(team, step_ms(threads, 1));
    }
  }
  // A pool of one or two has nothing to choose.
  for (int started : {1, 2}) {
    StepTeam team;
    for (int step = 0; step < 300; ++step) {
      ASSERT_EQ(step_team_next(team, started), started);
      step_team_record(team, step_ms(started, 4));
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
    // its neighbours and a survey.
    const auto most =
        std::max_element(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(most->first, c.chosen);
    EXPECT_GE(most->second, 140);
  }
}

// How many of the next `steps` steps run on `threads` on a machine whose
// step times step_ms(·, best) × scale gives.
int steps_on(StepTeam& team, int started, int best, double scale, int steps, int threads) {
  int on = 0;
  for (int step = 0; step < steps; ++step) {
    const int used = step_team_next(team, started);
    on += used == threads;
    step_team_record(team, step_ms(used, best) * scale);
  }
  return on;
}

TEST(QwenStepTeamTest, FollowsTheMachineWhenItsLoadChanges) {
  // A quiet machine first (best on 11 threads), then a loaded one (best on
  // 3, every step four times slower), then quiet again. Within any 100
  // steps at most one survey (14 steps) and eight probes (16) leave the
  // count in use.
  StepTeam team;
  steps_on(team, 15, 11, 1.0, 300, 11);
  EXPECT_GE(steps_on(team, 15, 11, 1.0, 100, 11), 70);
  // A move is followed by a probe the same way at once, so the four rungs
  // down from 11 to 3 take tens of steps, not a survey's wait.
  steps_on(team, 15, 3, 4.0, 40, 3);
  EXPECT_GE(steps_on(team, 15, 3, 4.0, 20, 3), 15);
  steps_on(team, 15, 3, 4.0, 240, 3);
  EXPECT_GE(steps_on(team, 15, 3, 4.0, 100, 3), 70);
  steps_on(team, 15, 8, 1.0, 300, 8);
  EXPECT_GE(steps_on(team, 15, 8, 1.0, 100, 8), 70);
}

TEST(QwenStepTeamTest, ASlowdownOfTheCountInUseIsFollowedWithinAFewSteps) {
  // Settled on 11 threads, the machine's load rises: every step twice as
  // slow, and more so on many threads (the best count is now 4, and 11
  // four times slower than before). Whichever step of the probes' round
  // the change meets, three slow steps set off probes at once, measured
  // against the slow steps rather than the quiet record, and the moves
  // down reach 4 within fourteen steps, which then keeps all but a
  // probe's steps.
  for (int phase = 0; phase < 12; ++phase) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    StepTeam team;
    steps_on(team, 15, 11, 1.0, 100 + phase, 11);
    EXPECT_LE(steps_on(team, 15, 4, 2.0, 14, 11), 3);
    EXPECT_GE(steps_on(team, 15, 4, 2.0, 10, 4), 8);
  }
}

TEST(QwenStepTeamTest, ARunoffTellsCountsCloseInTheSurveyApart) {
  // A quiet pool of 8 whose 6 and 8 threads are 5 % apart, every other
  // count far slower; one of the two had its survey steps 8 % slower (its
  // first step woke threads, another job took the memory for a while).
  // Both orders end on the truly faster count within the survey's ten
  // steps and the runoff's six, and stay on it but for a probe; a survey
  // without a close runner-up goes straight to its winner.
  struct Case {
    double on6, on8;  // ms a step
    int noisy;        // the count whose survey steps were slower
    int winner;       // the survey's fastest when a runoff follows, else 0
    int chosen;
  };
  const Case cases[] = {{63.7, 60.6, 8, 6, 8},
                        {60.6, 63.7, 6, 8, 6},
                        {62.0, 60.6, 8, 6, 8},
                        {63.7, 60.6, 6, 0, 8},
                        {75.0, 60.6, 8, 0, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.on6) + " / " + std::to_string(c.on8) + ", noisy " + std::to_string(c.noisy));
    StepTeam team;
    std::vector<int> counts;
    for (int step = 0; step < 32; ++step) {
      const int threads = step_team_next(team, 8);
      counts.push_back(threads);
      double ms = threads == 6 ? c.on6 : threads == 8 ? c.on8 : 120.0;
      if (step < 10 && threads == c.noisy) ms *= 1.08;
      step_team_record(team, ms);
    }
    EXPECT_EQ(std::vector<int>(counts.begin(), counts.begin() + 10), survey_of({2, 3, 4, 6, 8}));
    int settled = 10;
    if (c.winner != 0) {
      const int other = 14 - c.winner;
      EXPECT_EQ(std::vector<int>(counts.begin() + 10, counts.begin() + 16),
                std::vector<int>({c.winner, other, c.winner, other, c.winner, other}));
      settled = 16;
    }
    // All but one probe of two steps.
    EXPECT_GE(std::count(counts.begin() + settled, counts.end(), c.chosen),
              static_cast<int>(counts.size()) - settled - 2);
  }
}

TEST(QwenStepTeamTest, ANewPoolSizeStartsAgain) {
  StepTeam team;
  steps_on(team, 15, 2, 1.0, 200, 2);
  std::vector<int> first;
  for (int step = 0; step < 8; ++step) {
    first.push_back(step_team_next(team, 6));
    step_team_record(team, step_ms(first.back(), 6));
  }
  EXPECT_EQ(first, survey_of({2, 3, 4, 6}));
  EXPECT_GE(steps_on(team, 6, 6, 1.0, 100, 6), 70);
}

}  // namespace
}  // namespace tovi::test
