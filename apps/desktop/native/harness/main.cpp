// vorsel-web-harness --port N --dist DIR --data DIR
// The page and the native bridge over HTTP on 127.0.0.1, for browser tests without a window.
// Built with the tests only; never installed.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "apps/desktop/native/harness/harness_server.hpp"

namespace {

int usage() {
  std::cerr << "usage: vorsel-web-harness --port N --dist DIR --data DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vorsel::desktop::harness::HarnessOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (flag == "--port") {
      char* end = nullptr;
      const unsigned long port = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--dist") {
      options.dist = value;
    } else if (flag == "--data") {
      options.app_data_dir = value;
    } else {
      return usage();
    }
  }
  if (options.dist.empty() || options.app_data_dir.empty()) return usage();

  // The test runner ends the harness with a signal; nothing needs flushing, and a running
  // engine command must not hold the exit up.
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  std::signal(SIGINT, [](int) { std::_Exit(0); });
  std::signal(SIGPIPE, SIG_IGN);

  try {
    vorsel::desktop::harness::HarnessServer server(options);
    // The test that started the harness reads both from this line.
    std::cout << "listening on http://127.0.0.1:" << server.port() << " token " << server.token() << std::endl;
    server.run();
  } catch (const std::exception& e) {
    std::cerr << "vorsel-web-harness: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
