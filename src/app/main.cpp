#include "app/app_main.h"

int main() {
    return duetline::runApp();
}
