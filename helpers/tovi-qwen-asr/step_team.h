// How many of the pool's threads take part in a one-token decoder step.
// The step reads every weight once and is bound by memory: past the count
// that fills the memory's bandwidth more threads only add waiting at its
// hand-offs, and on a busy machine every hand-off waits for the slowest of
// them. The decoder asks for a count before each step and reports the
// step's time after it; the choice surveys a ladder of counts, keeps the
// fastest (when another rung came close, after a runoff of the two that
// alternates between them), probes its neighbours now and then and surveys
// again from time to time; when the count in use gets markedly slower than its record it
// probes both neighbours at once instead of waiting for the next probe.
// Which count runs never changes the step's bits.
#pragma once

namespace tovi::asr {

constexpr int kStepTeamRungs = 8;

struct StepTeam {
  int started = 0;  // the pool size the ladder was built for (0: not yet)
  int ladder[kStepTeamRungs] = {};
  int rungs = 0;
  int rung = 0;                    // the count in use
  int survey = -1;                 // the rung being surveyed, or -1
  int survey_steps = 0;            // steps run at the surveyed rung
  double survey_ms = 0;            // their summed time
  int runoff[2] = {-1, -1};        // the survey's two fastest rungs, or -1 when no runoff runs
  int runoff_steps = 0;            // steps run in the runoff, alternating between the two
  double runoff_ms[2] = {};        // their summed time on each
  int since_survey = 0;            // steps at `rung` since the last survey
  int since_probe = 0;             // steps at `rung` since the last probe
  int probe = -1;                  // the rung being probed, or -1
  int probe_steps = 0;             // steps run at the probed rung
  double probe_ms = 0;             // their summed time
  bool probe_down = true;          // the direction of the next probe
  int reacting = 0;                // probes still to run after a slowdown
  int slow_steps = 0;              // steps in a row markedly slower than the record
  double slow_from = 0;            // the rung's running time when they began
  double slow_ms = 0;              // their summed time
  double ms[kStepTeamRungs] = {};  // recent step time at each rung (0: none yet)
};

// The count of threads the next step should run on, out of `started`.
int step_team_next(StepTeam& team, int started);
// Records that the step asked for by the last step_team_next took `ms`.
void step_team_record(StepTeam& team, double ms);

}  // namespace tovi::asr
