// Program entry: everything happens in the application core's start-up.
#include "app/startup.h"

int main() { return tavro::app::Run(); }
