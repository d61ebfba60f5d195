// netcheck: the campus network and DNS self-check. The course itself lives in
// course.cpp; the platform's entry point (main, or wmain on Windows) calls this.
#include "build_config.h"
#include "course.h"

int netcheckMain() {
  return netcheck::runCourse(netcheck::systemCollectors(), NETCHECK_PROBE_DOMAIN,
                             netcheck::platform::standardInput(),
                             netcheck::platform::standardOutput());
}
