#include "app/app_main.h"
#include "platform/open_files_limit.h"

int main() {
    // Idle connections to a host must not run it out of descriptors under the common 1024.
    duetline::raiseOpenFilesLimit();
    return duetline::runApp();
}
