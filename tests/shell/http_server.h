// The local HTTP(S) fixture server (http_fixture.py) for the http and
// analytics tests: started on 127.0.0.1 on a free port, ended with the test. Also a self-signed certificate for 127.0.0.1 made
// with the openssl command.
#ifndef SARVO_TESTS_SHELL_HTTP_SERVER_H_
#define SARVO_TESTS_SHELL_HTTP_SERVER_H_

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace sarvo::test {

class HttpFixtureServer {
 public:
  // cert/key empty: plain HTTP.
  HttpFixtureServer(const std::string& cert = "", const std::string& key = "") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The system's interpreter when there is one (a version manager's shim
    // in PATH costs seconds per start).
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, HTTP_FIXTURE_PY};
    if (!cert.empty()) {
      args.insert(args.end(), {"--cert", cert, "--key", key});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&m_pid, python, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    FILE* from = fdopen(out[0], "r");
    char line[64] = "";
    if (from != nullptr && fgets(line, sizeof(line), from) != nullptr) {
      std::sscanf(line, "PORT %d", &m_port);
    }
    if (from != nullptr) fclose(from);
  }
  ~HttpFixtureServer() {
    if (m_stdin >= 0) close(m_stdin);
    if (m_pid > 0) {
      // A stalled handler may hold the server up; it has served its test.
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  HttpFixtureServer(const HttpFixtureServer&) = delete;
  HttpFixtureServer& operator=(const HttpFixtureServer&) = delete;

  int port() const { return m_port; }
  std::string Url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_port = 0;
};

// A self-signed certificate for 127.0.0.1 in dir (cert.pem, key.pem).
inline bool MakeCertificate(const std::string& dir) {
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + dir + "/key.pem' -out '" + dir +
      "/cert.pem' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace sarvo::test

#endif  // SARVO_TESTS_SHELL_HTTP_SERVER_H_
