// A small program that the task tests start as a child:
//   task_helper exit N          ends with status N
//   task_helper signal N        ends by signal N
//   task_helper sleep S         sleeps S seconds
//   task_helper args FILE ...   writes the remaining arguments to FILE, each
//                               followed by a NUL byte
//   task_helper fds FILE        writes its open file descriptors, one a line
//   task_helper signals FILE    writes the SigBlk and SigIgn lines of
//                               /proc/self/status
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    const std::string mode = argv[1];
    if (mode == "exit") return std::atoi(argv[2]);
    if (mode == "signal") {
        const int sig = std::atoi(argv[2]);
        signal(sig, SIG_DFL);
        raise(sig);
        return 101;
    }
    if (mode == "sleep") {
        sleep(static_cast<unsigned>(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "fds") {
        std::vector<int> fds;
        DIR* dir = opendir("/proc/self/fd");
        if (!dir) return 102;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            if (fd != dirfd(dir)) fds.push_back(fd);
        }
        closedir(dir);
        std::ofstream out(argv[2]);
        for (int fd : fds) out << fd << '\n';
        return out ? 0 : 103;
    }
    std::ofstream out(argv[2], std::ios::binary);
    if (mode == "args") {
        for (int i = 3; i < argc; ++i) out << argv[i] << '\0';
    } else if (mode == "signals") {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out << line << '\n';
    } else {
        return 104;
    }
    return out ? 0 : 105;
}
