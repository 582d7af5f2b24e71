// A private PulseAudio daemon for the sound capture tests: its own runtime
// folder and HOME, a socket in a temporary folder, two null sinks (the
// default sink "speakers" and "micfeed", what the microphone hears) and,
// unless asked not to, a remapped source "mic" over micfeed's monitor as
// the default source. PULSE_SERVER points this process at it while the
// fixture lives.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "shared/process.h"
#include "tests/support/test_support.h"

namespace tovi::test {

struct PulseDaemon {
  TempDir dir;
  std::filesystem::path socket = dir / "native";
  std::string server = "unix:" + socket.string();
  LiveChild daemon;
  std::optional<ScopedEnv> env;
  bool ready = false;

  // `with_microphone` false: the default source is the speakers' monitor;
  // `with_devices` false: neither sink nor source is loaded at all.
  // `speakers_format` is the speakers' sample format (PulseAudio's name).
  explicit PulseDaemon(bool with_microphone = true, bool with_devices = true,
                       const std::string& speakers_format = "s16le") {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "run");
    std::string script = "load-module module-native-protocol-unix socket=" + socket.string() +
                         " auth-anonymous=1\n"
                         "load-module module-null-sink sink_name=speakers rate=48000 channels=2 format=" +
                         speakers_format +
                         "\n"
                         "load-module module-null-sink sink_name=micfeed rate=44100 channels=1\n"
                         "set-default-sink speakers\n";
    if (!with_devices)
      script = "load-module module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1\n";
    else if (with_microphone)
      script +=
          "load-module module-remap-source source_name=mic master=micfeed.monitor\n"
          "set-default-source mic\n";
    else
      script += "set-default-source speakers.monitor\n";
    write_file(dir / "script.pa", script);
    Command command;
    command.program = "pulseaudio";
    command.args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "-F", (dir / "script.pa").string()};
    command.env = {{"HOME", (dir / "home").string()}, {"XDG_RUNTIME_DIR", (dir / "run").string()}};
    command.address_space_limit = 0;
    auto started = start_live_child(command);
    if (!started) return;
    daemon = std::move(*started);
    env.emplace("PULSE_SERVER", server.c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pactl({"info"}).exit_code == 0) {
        ready = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  ProcessResult pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    return run_process(args, {{"PULSE_SERVER", server}});
  }

  // Plays a WAV file into a sink and waits until it has been played.
  ProcessResult play(const std::string& sink, const std::filesystem::path& wav) const {
    return run_process({"paplay", "--device=" + sink, wav.string()}, {{"PULSE_SERVER", server}});
  }

  // A sine tone made with sox: `seconds` long at `volume` of full scale.
  std::filesystem::path tone(double hz, double seconds, double volume, uint32_t rate, int channels) const {
    const std::filesystem::path out =
        dir / ("tone-" + std::to_string(static_cast<int>(hz)) + "-" + std::to_string(rate) + ".wav");
    run_process({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", out.string(),
                 "synth", std::to_string(seconds), "sine", std::to_string(hz), "vol", std::to_string(volume)});
    return out;
  }
};

}  // namespace tovi::test
