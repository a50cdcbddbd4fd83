// Status files of the snapshot driver under /proc/zep/<name>, shown once the access code has
// been written to enable_show.
#pragma once

namespace zepctl {

void zep_proc_interface_init(const char *name);
void zep_proc_interface_exit(const char *name);

// The access code: a setting of eight characters; returns 0, or -EINVAL for any other length.
int zep_set_access_code(const char *code);

}  // namespace zepctl
