/* The journal and status queue of the simulated recorder's tool stand-ins,
 * in the format of the shell stand-ins (var/sim/standin.sh). */
#ifndef SIMFLASH_STANDIN_H
#define SIMFLASH_STANDIN_H

#include <stddef.h>

/* Appends "TOOL\tARG...\n" to ROOT/var/log/devsim.journal, every "ROOT/" in
 * an argument written as "/". Does nothing when the journal is absent. */
void standin_journal(const char* root, const char* tool, int argc, const char* const* argv);
/* Pops the next status queued in ROOT/var/sim/status/NAME ("*N" answers N
 * for ever); 0 when nothing is queued. */
int standin_status(const char* root, const char* name);
/* The recorder root of a stand-in: UPDATE_DEVICE_ROOT, or the prefix of its
 * own path before /bin, /sbin, /usr/bin, /usr/sbin or /tmp. Returns the
 * stand-in's recorder path in tool. */
void standin_whoami(const char* argv0, char* root, size_t rootSize, char* tool, size_t toolSize);
/* Records the call and takes its queued status: returns the status to exit
 * with when one was queued (non-zero), else 0. */
int standin_call(const char* argv0, int argc, char** argv, char* root, size_t rootSize);

/* The recorder's process registry: ROOT/var/sim/procs holds an empty file
 * named by the pid of every process of the recorder, made by the preloaded
 * library when a program starts and when a process forks, so that the
 * process stand-ins look at the recorder's own processes and not at every
 * process of the host. Entries outlive their processes: a reader checks each
 * pid and removes the entries of the ones gone. */
#define SF_PROCS_DIR "var/sim/procs"

#endif
