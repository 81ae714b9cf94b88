// The agent's terminal, for its interactive command loop.
//
// A process started in the background of a shell ("zorvi &") shares the terminal with the
// shell: a read from it stops the whole process (SIGTTIN) at the first key typed to the shell,
// and with "stty tostop" so does a write. The command loop therefore reads the terminal only
// while the agent is in its foreground, and KeepRunningInBackground makes a stray read fail
// instead of stopping the process.
//
// Thread safety: any thread. Failure: a descriptor that is no terminal is never in the
// foreground.
#pragma once

namespace zorvi::platform {

// The process group of this process is the foreground group of the terminal on fd.
bool InTerminalForeground(int fd);

// Ignores the terminal's stop signals for background reads and writes (SIGTTIN, SIGTTOU): such
// a read then fails at once and a write goes through. Process-wide; call before threads start.
void KeepRunningInBackground();

}  // namespace zorvi::platform
