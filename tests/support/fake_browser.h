// A stand-in web browser for sign-in tests: a temporary XDG configuration
// whose default handler for http and https addresses is a small shell
// program. Given an authorization address, it fetches it with curl and goes
// on to the loopback callback the way the test asks, keeping every address
// it was given and every page the callback answered. curl trusts the
// CURL_CA_BUNDLE of the environment the program inherits.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tovi::test {

enum class BrowserAct {
  Follow,           // follow every redirect, ending at the callback
  Never,            // take the address and do nothing
  WrongStateFirst,  // call the callback with another state, then the right one
  NoCode,           // call the callback without its code
  FaviconFirst,     // ask the callback's host for /favicon.ico, then call it
};

struct FakeBrowser {
  std::filesystem::path dir;

  // XDG variables that make this browser the default for http and https;
  // merge them into the environment of the program that opens addresses.
  EnvChanges env() const;
  // What it does with the addresses that follow. Except for Follow, the
  // authorization address must answer with one redirect to the callback.
  // The program stays alive `linger_seconds` after it is done.
  void act(BrowserAct act, int linger_seconds = 0) const;
  // Every address it was given, in order.
  std::vector<std::string> opened() const;
  // Waits until it was given `count` addresses; false after `limit`.
  bool wait_opened(size_t count, std::chrono::milliseconds limit) const;
  // The bodies the visited pages answered, in order (a favicon request and
  // every callback call count).
  std::vector<std::string> pages() const;
  // Waits until `count` pages were answered; false after `limit`.
  bool wait_pages(size_t count, std::chrono::milliseconds limit) const;
};

// Makes the configuration in `dir` (created if missing), acting Follow.
FakeBrowser make_fake_browser(const std::filesystem::path& dir);

}  // namespace tovi::test
