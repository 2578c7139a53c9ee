// The tool's own standard output and error, when they are files inside the add-on directory.
#ifndef ADDONSMITH_OWN_OUTPUT_H
#define ADDONSMITH_OWN_OUTPUT_H

// 1 when neither standard output nor standard error is a file inside the current (add-on)
// directory; otherwise says on standard error which file it is and what to do, and returns
// 0. Such a file (`> build.log`, nohup.out) grows while tar packs it: tar would fail on it,
// or the image would carry it half-written.
int own_output_outside_addon();

#endif
