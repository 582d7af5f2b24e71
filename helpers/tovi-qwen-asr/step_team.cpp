#include "helpers/tovi-qwen-asr/step_team.h"

#include <algorithm>

namespace tovi::asr {

namespace {

// The counts tried, each about 1.4 times the one below, so that a probe
// one rung away costs at most a step at two thirds of the speed. The first
// count used is the largest rung up to 8: on the 15-core machine this was
// tuned on, a streaming read grows little past 8 threads while the step's
// hand-offs keep getting dearer.
constexpr int kLadder[] = {2, 3, 4, 6, 8, 11, 16};
constexpr int kFirstCount = 8;
// Steps between probes, and steps a probe runs (the first after a change
// also wakes the threads that join).
constexpr int kStepsBetweenProbes = 12;
constexpr int kProbeSteps = 2;
// A neighbour must be this much faster to be taken, so that noise alone
// rarely moves the choice.
constexpr double kBetter = 0.95;
// Weight of the newest step in the running time of the rung in use.
constexpr double kNewest = 0.3;

void build_ladder(StepTeam& t, int started) {
  t = StepTeam{};
  t.started = started;
  for (int count : kLadder)
    if (count < started && t.rungs < kStepTeamRungs - 1) t.ladder[t.rungs++] = count;
  t.ladder[t.rungs++] = started;
  t.rung = 0;
  for (int r = 0; r < t.rungs; ++r)
    if (t.ladder[r] <= std::max(kFirstCount, t.ladder[0])) t.rung = r;
}

}  // namespace

int step_team_next(StepTeam& t, int started) {
  started = std::max(started, 1);
  if (t.started != started) build_ladder(t, started);
  if (t.probe >= 0) return t.ladder[t.probe];
  if (t.rungs > 1 && t.ms[t.rung] > 0 && t.since_probe >= kStepsBetweenProbes) {
    int next = t.probe_down ? t.rung - 1 : t.rung + 1;
    if (next < 0 || next >= t.rungs) next = t.probe_down ? t.rung + 1 : t.rung - 1;
    t.probe_down = !t.probe_down;
    t.probe = next;
    t.probe_steps = 0;
    t.probe_ms = 0;
    t.since_probe = 0;
    return t.ladder[t.probe];
  }
  return t.ladder[t.rung];
}

void step_team_record(StepTeam& t, double ms) {
  if (t.rungs == 0) return;
  if (t.probe >= 0) {
    t.probe_ms += ms;
    if (++t.probe_steps < kProbeSteps) return;
    const double mean = t.probe_ms / t.probe_steps;
    t.ms[t.probe] = mean;
    if (mean < kBetter * t.ms[t.rung]) t.rung = t.probe;
    t.probe = -1;
    return;
  }
  t.ms[t.rung] = t.ms[t.rung] > 0 ? (1 - kNewest) * t.ms[t.rung] + kNewest * ms : ms;
  ++t.since_probe;
}

}  // namespace tovi::asr
