// Start-up only: logger, runtime, icon, window.
#include "app/startup.hpp"

int main() {
    return zelvora::app::run_program();
}
