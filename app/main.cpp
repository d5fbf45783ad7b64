// Process entry of the Quillmux decoder.
#include <csignal>
#include <cstdio>

#include <pthread.h>

int main(int, char**)
{
    std::printf("This is Quillmux 4.1.2/build 0e66c97f.\n");
    std::fflush(stdout);

    // Console signals end the program through one dedicated thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int received = 0;
    sigwait(&signals, &received);
    std::printf("Received interrupt signal, shutting down\n");
    return 0;
}
