#include "helpers/tovi-qwen-asr/step_team.h"

#include <algorithm>

namespace tovi::asr {

namespace {

// The counts tried, each about 1.4 times the one below, so that a probe
// one rung away costs at most a step at two thirds of the speed.
constexpr int kLadder[] = {2, 3, 4, 6, 8, 11, 16};
// Steps each rung runs in a survey of the whole ladder: the first steps of
// a pool, and again every kStepsBetweenSurveys, since the machine's load
// moves. On a quiet machine the memory fills at about 8 threads and fewer
// are slower; on a busy one each thread gets a share of a core and every
// hand-off waits for the slowest, so 2 or 3 can beat them all: no single
// count is right for both, and only the steps' own times tell.
constexpr int kSurveySteps = 2;
constexpr int kStepsBetweenSurveys = 240;
// Between surveys, a neighbour of the rung in use runs kProbeSteps steps
// after every kStepsBetweenProbes (the first after a change also wakes the
// threads that join).
constexpr int kStepsBetweenProbes = 12;
constexpr int kProbeSteps = 2;
// A neighbour must be this much faster to be taken, so that noise alone
// rarely moves the choice.
constexpr double kBetter = 0.95;
// Weight of the newest step in the running time of the rung in use.
constexpr double kNewest = 0.3;
// A step this much slower than the running time of its rung from before
// is marked slow; kSlowSteps of them in a row mean the machine's load has
// changed: their mean becomes the rung's time and both neighbours are
// probed at once rather than after the next kStepsBetweenProbes. (A single
// slow step is often one preempted thread; two in a row still come often
// enough from noise alone that probing on them cost a noisy machine more
// than it gained.)
constexpr double kSlower = 1.3;
constexpr int kSlowSteps = 3;
// Two steps a rung cannot tell apart counts less than about a tenth apart
// (on a quiet machine 6 and 8 threads often are, and a step's time varies
// by that much from one to the next), and a probe later must beat the
// rung in use by kBetter to move. So when the survey's runner-up is within
// kClose of its fastest, the two run kRunoffSteps more steps each,
// alternating so that both meet the same load, and the lower mean wins.
constexpr double kClose = 1.1;
constexpr int kRunoffSteps = 3;

void build_ladder(StepTeam& t, int started) {
  t = StepTeam{};
  t.started = started;
  for (int count : kLadder)
    if (count < started && t.rungs < kStepTeamRungs - 1) t.ladder[t.rungs++] = count;
  t.ladder[t.rungs++] = started;
  t.rung = t.rungs - 1;
  t.survey = t.rungs > 1 ? 0 : -1;
}

void start_probe(StepTeam& t, int rung) {
  t.probe = rung;
  t.probe_steps = 0;
  t.probe_ms = 0;
}

}  // namespace

int step_team_next(StepTeam& t, int started) {
  started = std::max(started, 1);
  if (t.started != started) build_ladder(t, started);
  if (t.survey >= 0) return t.ladder[t.survey];
  if (t.runoff[0] >= 0) return t.ladder[t.runoff[t.runoff_steps % 2]];
  if (t.probe >= 0) return t.ladder[t.probe];
  if (t.rungs > 1 && t.since_survey >= kStepsBetweenSurveys) {
    t.survey = 0;
    t.since_survey = 0;
    t.survey_steps = 0;
    t.survey_ms = 0;
    return t.ladder[0];
  }
  if (t.rungs > 1 && t.since_probe >= kStepsBetweenProbes) {
    int next = t.probe_down ? t.rung - 1 : t.rung + 1;
    if (next < 0 || next >= t.rungs) next = t.probe_down ? t.rung + 1 : t.rung - 1;
    t.probe_down = !t.probe_down;
    t.since_probe = 0;
    start_probe(t, next);
    return t.ladder[t.probe];
  }
  return t.ladder[t.rung];
}

void step_team_record(StepTeam& t, double ms) {
  if (t.rungs == 0) return;
  if (t.survey >= 0) {
    t.survey_ms += ms;
    if (++t.survey_steps < kSurveySteps) return;
    t.ms[t.survey] = t.survey_ms / t.survey_steps;
    t.survey_steps = 0;
    t.survey_ms = 0;
    if (++t.survey < t.rungs) return;
    // The survey is complete: the fastest rung wins, the lowest on a tie,
    // unless the runner-up came close.
    t.survey = -1;
    t.rung = 0;
    for (int r = 1; r < t.rungs; ++r)
      if (t.ms[r] < t.ms[t.rung]) t.rung = r;
    int second = -1;
    for (int r = 0; r < t.rungs; ++r)
      if (r != t.rung && (second < 0 || t.ms[r] < t.ms[second])) second = r;
    if (second >= 0 && t.ms[second] < kClose * t.ms[t.rung]) {
      t.runoff[0] = t.rung;
      t.runoff[1] = second;
      t.runoff_steps = 0;
      t.runoff_ms[0] = t.runoff_ms[1] = 0;
    }
    t.since_probe = 0;
    t.slow_steps = 0;
    return;
  }
  if (t.runoff[0] >= 0) {
    t.runoff_ms[t.runoff_steps % 2] += ms;
    if (++t.runoff_steps < 2 * kRunoffSteps) return;
    // The survey's winner keeps a tie.
    for (int i = 0; i < 2; ++i) t.ms[t.runoff[i]] = t.runoff_ms[i] / kRunoffSteps;
    t.rung = t.runoff_ms[1] < t.runoff_ms[0] ? t.runoff[1] : t.runoff[0];
    t.runoff[0] = t.runoff[1] = -1;
    t.since_probe = 0;
    t.slow_steps = 0;
    return;
  }
  if (t.probe >= 0) {
    t.probe_ms += ms;
    if (++t.probe_steps < kProbeSteps) return;
    const double mean = t.probe_ms / t.probe_steps;
    t.ms[t.probe] = mean;
    if (mean < kBetter * t.ms[t.rung]) {
      // A move: the next rung the same way is tried at once, so that a
      // change of load is followed in a few steps rather than one rung at
      // a time between probes.
      t.probe_down = t.probe < t.rung;
      t.rung = t.probe;
      t.since_probe = kStepsBetweenProbes;
      t.reacting = 0;
      t.slow_steps = 0;
    } else if (t.reacting > 0 && --t.reacting > 0) {
      // After a slowdown the other neighbour is probed next.
      t.since_probe = kStepsBetweenProbes;
    }
    t.probe = -1;
    return;
  }
  const double before = t.ms[t.rung];
  // A slow run is measured against the running time from before it began.
  const double record = t.slow_steps > 0 ? t.slow_from : before;
  t.ms[t.rung] = before > 0 ? (1 - kNewest) * before + kNewest * ms : ms;
  if (record > 0 && ms > kSlower * record) {
    if (t.slow_steps == 0) {
      t.slow_from = record;
      t.slow_ms = 0;
    }
    ++t.slow_steps;
    t.slow_ms += ms;
  } else {
    t.slow_steps = 0;
  }
  if (t.slow_steps >= kSlowSteps && t.rungs > 1) {
    // The rung's record no longer holds: its new times become its record,
    // and its neighbours (one at either end of the ladder) are looked at
    // now.
    t.ms[t.rung] = t.slow_ms / t.slow_steps;
    t.slow_steps = 0;
    t.reacting = t.rung == 0 || t.rung == t.rungs - 1 ? 1 : 2;
    t.since_probe = kStepsBetweenProbes;
    ++t.since_survey;
    return;
  }
  ++t.since_probe;
  ++t.since_survey;
}

}  // namespace tovi::asr
