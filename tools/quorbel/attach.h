// quorbel attach: loads the agent into a running JVM through HotSpot's dynamic attach
// mechanism, or asks an agent already there for a snapshot or a stop.
#ifndef QUORBEL_TOOLS_ATTACH_H
#define QUORBEL_TOOLS_ATTACH_H

#include <string>
#include <vector>

// `quorbel attach PID [snapshot | stop | AGENT OPTION...]`: words are the arguments after
// "attach". library is the agent's absolute path (as this process sees it); options the
// launcher's default option text, to which the agent options are appended. The exit status:
// 0 done, 1 refused or failed (one line on standard error), 2 for a usage error.
int attach_main(const std::vector<std::string>& words, const std::string& library,
                const std::string& default_options);

#endif  // QUORBEL_TOOLS_ATTACH_H
