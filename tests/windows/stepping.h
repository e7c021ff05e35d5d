// Forced into the command line's, file mode's and the reports' code for gzpress_stepping.exe, a
// test build that counts every call the protocol makes to the platform
// layer as a step, and at a chosen step (GZPRESS_STEP) does a chosen thing
// (GZPRESS_STEP_ACT), as the preloaded library does on Linux; see
// stepping.cc. The platform's declarations come first, then each call is
// made a step.

#ifndef GZPRESS_TESTS_WINDOWS_STEPPING_H_
#define GZPRESS_TESTS_WINDOWS_STEPPING_H_

#include "gzpress.h"

/// Counts a step, a call of the named function; at the chosen one, does
/// the chosen act.
void step_at(const char* function);
/// The interruption as the run sees it: one the act made come, or the
/// platform's.
int stepped_interruption();
/// try_lock, saying so (GZPRESS_WAITING names a file to make) when the lock
/// is held elsewhere, so that a test knows the run waits.
bool stepped_try_lock(int fd);

#define describe_path(...) (step_at("describe_path"), ::describe_path(__VA_ARGS__))
#define open_directory(...) (step_at("open_directory"), ::open_directory(__VA_ARGS__))
#define close_directory(...) (step_at("close_directory"), ::close_directory(__VA_ARGS__))
#define describe_name(...) (step_at("describe_name"), ::describe_name(__VA_ARGS__))
#define describe_descriptor(...) (step_at("describe_descriptor"), ::describe_descriptor(__VA_ARGS__))
#define open_for_reading(...) (step_at("open_for_reading"), ::open_for_reading(__VA_ARGS__))
#define try_lock(...) (step_at("try_lock"), stepped_try_lock(__VA_ARGS__))
#define create_private(...) (step_at("create_private"), ::create_private(__VA_ARGS__))
#define set_owner(...) (step_at("set_owner"), ::set_owner(__VA_ARGS__))
#define set_group(...) (step_at("set_group"), ::set_group(__VA_ARGS__))
#define carry_access_list(...) (step_at("carry_access_list"), ::carry_access_list(__VA_ARGS__))
#define set_mode(...) (step_at("set_mode"), ::set_mode(__VA_ARGS__))
#define touch_file(...) (step_at("touch_file"), ::touch_file(__VA_ARGS__))
#define move_name(...) (step_at("move_name"), ::move_name(__VA_ARGS__))
#define move_aside(...) (step_at("move_aside"), ::move_aside(__VA_ARGS__))
#define exchange_names(...) (step_at("exchange_names"), ::exchange_names(__VA_ARGS__))
#define link_name(...) (step_at("link_name"), ::link_name(__VA_ARGS__))
#define replace_name(...) (step_at("replace_name"), ::replace_name(__VA_ARGS__))
#define renames_keep_times(...) (step_at("renames_keep_times"), ::renames_keep_times(__VA_ARGS__))
#define remove_name(...) (step_at("remove_name"), ::remove_name(__VA_ARGS__))
#define remove_unheld(...) (step_at("remove_unheld"), ::remove_unheld(__VA_ARGS__))
#define copy_descriptor(...) (step_at("copy_descriptor"), ::copy_descriptor(__VA_ARGS__))
#define read_descriptor(...) (step_at("read_descriptor"), ::read_descriptor(__VA_ARGS__))
#define read_at(...) (step_at("read_at"), ::read_at(__VA_ARGS__))
#define write_some(...) (step_at("write_some"), ::write_some(__VA_ARGS__))
#define start_writeback(...) (step_at("start_writeback"), ::start_writeback(__VA_ARGS__))
#define sync_file(...) (step_at("sync_file"), ::sync_file(__VA_ARGS__))
#define sync_directory(...) (step_at("sync_directory"), ::sync_directory(__VA_ARGS__))
#define close_descriptor(...) (step_at("close_descriptor"), ::close_descriptor(__VA_ARGS__))
#define pause_briefly(...) (step_at("pause_briefly"), ::pause_briefly(__VA_ARGS__))
#define on_interrupt(...) (step_at("on_interrupt"), ::on_interrupt(__VA_ARGS__))
#define pending_interruption() stepped_interruption()

#endif  // GZPRESS_TESTS_WINDOWS_STEPPING_H_
