// What start-up may ask of a running pipeline besides its set-up (configure_event_processing
// in quorbel.h): a snapshot now, and the end of the run, for a JVM that a launcher attached
// to. A new run may be set up after the end with configure_event_processing again.
#ifndef QUORBEL_EVENT_PROCESSING_RUN_CONTROL_H
#define QUORBEL_EVENT_PROCESSING_RUN_CONTROL_H

// Has the writer thread write a snapshot now, holding every event posted before the call,
// and waits for it (at most 30 seconds). False when no run is under way or it took longer.
bool event_processing_snapshot_now();

// Ends the run: the last snapshot (after the events posted before; the hooks must have
// stopped posting first), the processing and writer threads ended and joined, the report
// closed. False when no run was under way or its last snapshot could not be written.
bool event_processing_stop();

#endif  // QUORBEL_EVENT_PROCESSING_RUN_CONTROL_H
