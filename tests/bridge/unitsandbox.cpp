// Runs a program under the address-family restriction systemd gives a unit
// with RestrictAddressFamilies=: a seccomp filter, kept across exec, under
// which socket() with a family not listed fails with EAFNOSUPPORT, everything
// else as before. socketpair() is held to the same list, a little stricter
// than systemd, which leaves it alone. With no systemd to apply the unit,
// this is how a test runs the bridge within it.
//
//   unitsandbox AF_INET,AF_INET6,AF_UNIX -- PROGRAM [ARGUMENT...]
//
// Exit 125: bad arguments or the filter could not be installed; otherwise
// the program's own (127: it could not be started).

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned NativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NativeArch = AUDIT_ARCH_AARCH64;
#else
#error "unitsandbox: add this architecture's AUDIT_ARCH_ value"
#endif

const std::map<std::string, int> Families{
    {"AF_UNIX", AF_UNIX},       {"AF_INET", AF_INET},     {"AF_INET6", AF_INET6},
    {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET},
};

sock_filter statement(unsigned short code, unsigned k)
{
    return BPF_STMT(code, k);
}

sock_filter jump(unsigned short code, unsigned k, unsigned char ifTrue, unsigned char ifFalse)
{
    return BPF_JUMP(code, k, ifTrue, ifFalse);
}

// The filter: a foreign architecture (or x32 call) is refused outright, as
// SystemCallArchitectures=native does; socket() and socketpair() pass only
// with an allowed family in their first argument.
std::vector<sock_filter> program(const std::vector<int> &allowed)
{
    std::vector<sock_filter> p;
    p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, NativeArch, 1, 0));
    p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    p.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, 0x40000000u, 0, 1));
    p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0));
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socketpair, 0,
                     static_cast<unsigned char>(allowed.size() + 2)));
    // The family is an int: the low half of the 64-bit argument.
    p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    for (std::size_t i = 0; i < allowed.size(); ++i)
        p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(allowed[i]),
                         static_cast<unsigned char>(allowed.size() - i), 0));
    p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT));
    p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return p;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: unitsandbox AF_X[,AF_Y...] -- PROGRAM [ARGUMENT...]\n");
        return 125;
    }
    std::vector<int> allowed;
    std::istringstream names(argv[1]);
    for (std::string name; std::getline(names, name, ',');) {
        const auto found = Families.find(name);
        if (found == Families.end()) {
            std::fprintf(stderr, "unitsandbox: unknown family %s\n", name.c_str());
            return 125;
        }
        allowed.push_back(found->second);
    }

    std::vector<sock_filter> filter = program(allowed);
    const sock_fprog fprog{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        std::fprintf(stderr, "unitsandbox: cannot install the filter: %s\n", std::strerror(errno));
        return 125;
    }
    execvp(argv[3], argv + 3);
    std::fprintf(stderr, "unitsandbox: cannot run %s: %s\n", argv[3], std::strerror(errno));
    return 127;
}
