/*
 * Implements the shared test helpers: temporary directories, a child process with piped standard
 * streams and a deadline, paths into the build and source trees taken from environment variables,
 * polling waits, a private network namespace set up by a shell script, a TCP port whose accept
 * queue is kept full, and a set of certificates made with openssl. runProcess is the common
 * engine; enterPrivateNetwork and the certificate constructor both run their commands through it
 * and treat a nonzero status as failure.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tandril::test {

// mkdtemp replaces the trailing XXXXXX in place and creates the directory; on failure the
// constructor throws with the errno text.
TempDir::TempDir() {
    char tmpl[] = "/tmp/tandril-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

namespace {

// Makes one read per call and appends what it got; the stream is marked closed at end of file or
// on a real error, but not on EINTR or EAGAIN, so the poll loop simply tries again.
void drainInto(int fd, std::string& sink, bool& open) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        sink.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        open = false;
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::map<std::string, std::string>& env, const std::string& input) {
    ProcessResult result;
    int outPipe[2], errPipe[2], inPipe[2];
    // O_CLOEXEC keeps these descriptors from surviving exec in the child; the dup2 copies on 0, 1
    // and 2 do not carry the flag, so only those stay open.
    if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC) || pipe2(inPipe, O_CLOEXEC))
        return result;

    // Inherited entries are kept only when their key is absent from `env`, and the `env` entries
    // are added after them, so PATH given in `env` replaces the inherited PATH instead of
    // appearing twice.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto key = entry.substr(0, entry.find('='));
        if (!env.count(key))
            envStrings.push_back(entry);
    }
    for (const auto& [k, v] : env)
        envStrings.push_back(k + "=" + v);
    // These pointers point into envStrings and argCopy, which must outlive execve; everything is
    // built before fork so the child needs only dup2, setpgid, execve and _exit.
    std::vector<char*> envp, args;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy(argv);
    for (auto& s : argCopy)
        args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The child leads a new process group, so kill(-pid) also reaches its descendants, such as
        // the commands started by /bin/sh.
        setpgid(0, 0);
        // execve takes argv[0] as a path without any PATH search; 127 reports a failed exec.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent drops the child's ends so that end of file arrives once the child and its
    // descendants close theirs.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    // With SIGPIPE ignored, writing to a child that has already exited fails with EPIPE instead of
    // killing the test process; the setting stays for the rest of the process.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t ignored = write(inPipe[1], input.data(), input.size());
        (void)ignored;
    }
    // Closing the write end after the input gives the child end of file on standard input.
    close(inPipe[1]);

    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    // Reads until both streams reach end of file or the deadline passes; poll waits at most 100 ms
    // so the deadline is checked often, and a closed stream's descriptor is set to -1, which poll
    // ignores.
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            // Both the group and the child itself are killed.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        if (!outOpen)
            fds[0].fd = -1;
        if (!errOpen)
            fds[1].fd = -1;
        int n = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100)));
        if (n < 0 && errno != EINTR)
            break;
        // Any event, including POLLHUP, leads to a read, which returns 0 at end of file and so
        // closes the stream.
        if (fds[0].revents)
            drainInto(outPipe[0], result.out, outOpen);
        if (fds[1].revents)
            drainInto(errPipe[0], result.err, errOpen);
    }
    close(outPipe[0]);
    close(errPipe[0]);

    int status = 0;
    // The pipes can close before the child exits; its exit is still bounded by the deadline.
    while (true) {
        // WNOHANG lets the loop check the deadline every 5 ms and kill a child that keeps running
        // after closing its pipes; after the kill it keeps looping until the child is reaped.
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (w < 0)
            return result;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An exit code is reported as is and a signal as 128 plus its number, so SIGKILL gives 137;
    // status stays -1 otherwise.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

// Throws when the variable is unset instead of guessing where the tree is.
static std::string treePath(const char* var, const std::string& relative) {
    const char* root = std::getenv(var);
    if (!root)
        throw std::runtime_error(std::string(var) + " is not set (run the tests through ctest)");
    return (std::filesystem::path(root) / relative).string();
}

std::string buildPath(const std::string& relative) {
    return treePath("TANDRIL_BUILD_DIR", relative);
}
std::string sourcePath(const std::string& relative) {
    return treePath("TANDRIL_SOURCE_DIR", relative);
}

// done is checked before the deadline, so a condition that already holds returns true even with a
// zero time-out; afterwards it is polled every 2 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool enterPrivateNetwork(std::string& why) {
    // Only the calling process moves into the new namespace, and the shell started next inherits
    // it.
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    std::string script = std::string("set -e; ip link set lo up; ") + "ip link add " + kPrivateIfA +
                         " type veth peer name " + kPrivateIfB + "; " + "ip addr add " +
                         kPrivateAddrA + "/24 dev " + kPrivateIfA + "; " + "ip addr add " +
                         kPrivateAddrB + "/24 dev " + kPrivateIfB + "; " + "ip link set " +
                         kPrivateIfA + " up multicast on; " + "ip link set " + kPrivateIfB +
                         " up multicast on; " + "ip route add 224.0.0.0/4 dev " + kPrivateIfA;
    ProcessResult r = runProcess({"/bin/sh", "-c", script}, std::chrono::seconds(20));
    if (r.status != 0) {
        why = "network set-up failed: " + r.err;
        return false;
    }
    return true;
}

DroppingPort::DroppingPort(const std::string& address) {
    sockaddr_in at{};
    // With `at` zero-filled the port is 0, so bind lets the kernel choose one; getsockname writes
    // it back into `at`, which then serves as the connect target below.
    at.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1)
        throw std::runtime_error("DroppingPort: not an IPv4 address: " + address);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof at;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        const std::string why = std::strerror(errno);
        if (listener_ >= 0)
            ::close(listener_);
        throw std::runtime_error("DroppingPort: cannot listen on " + address + ": " + why);
    }
    port_ = ntohs(at.sin_port);
    // Fill the queue until a new attempt stays unanswered.
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            break;
        fillers_.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
            continue;
        pollfd p{fd, POLLOUT, 0};
        if (errno == EINPROGRESS && ::poll(&p, 1, 200) == 0)
            return;
    }
    // If the queue never fills, every descriptor is closed before the throw, since the destructor
    // does not run for a constructor that throws.
    release();
    throw std::runtime_error("DroppingPort: the accept queue of " + address + " does not fill");
}

DroppingPort::~DroppingPort() {
    release();
}

// Clears the list and resets the listener to -1, so a second call closes nothing.
void DroppingPort::release() {
    for (int fd : fillers_)
        ::close(fd);
    fillers_.clear();
    if (listener_ >= 0)
        ::close(listener_);
    listener_ = -1;
}

namespace {

// Runs openssl by a fixed path, as runProcess does not search PATH; a nonzero status throws with
// the first argument and openssl's error output, which also covers a time-out (137) and a failed
// start (-1).
void sOpenssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = runProcess(argv, std::chrono::seconds(60));
    if (result.status != 0)
        throw std::runtime_error("openssl " + args.front() + " failed: " + result.err);
}

} // namespace

TestCertificates::TestCertificates() {
    // Elliptic-curve keys: made in milliseconds, unlike RSA.
    const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    // Each call runs "openssl req" with a new unencrypted prime256v1 key written to `key`,
    // followed by the extra arguments.
    auto request = [&](const std::string& key, std::vector<std::string> more) {
        std::vector<std::string> args = {"req"};
        args.insert(args.end(), newKey.begin(), newKey.end());
        args.insert(args.end(), {"-keyout", key});
        args.insert(args.end(), more.begin(), more.end());
        sOpenssl(args);
    };
    // The authority is self-signed via -x509 and must exist first, because signedFor signs with
    // ca.pem and ca.key.
    caCert = path("ca.pem");
    request(path("ca.key"),
            {"-x509", "-days", "2", "-subj", "/CN=Tandril Test CA", "-out", caCert});
    // Creates a key and request for `name`, writes the subjectAltName into an extension file, then
    // has the authority sign it; -CAcreateserial lets openssl create its serial file the first
    // time it signs.
    auto signedFor = [&](const std::string& name, const std::string& subjectAltName,
                         std::string& cert, std::string& key) {
        key = path(name + ".key");
        cert = path(name + ".pem");
        request(key, {"-subj", "/CN=" + name, "-out", path(name + ".csr")});
        std::ofstream(path(name + ".ext")) << "subjectAltName=" << subjectAltName << "\n";
        sOpenssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", caCert, "-CAkey",
                  path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path(name + ".ext"),
                  "-out", cert});
    };
    signedFor("server", "IP:127.0.0.1", serverCert, serverKey);
    signedFor("other", "DNS:other.invalid", otherHostCert, otherHostKey);
    selfKey = path("self.key");
    selfCert = path("self.pem");
    // The self-signed certificate sets its subjectAltName directly with -addext, with no extension
    // file.
    request(selfKey, {"-x509", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                      "subjectAltName=IP:127.0.0.1", "-out", selfCert});
}

} // namespace tandril::test
