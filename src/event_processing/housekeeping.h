// Work that other modules have the event processing threads do for them, registered at
// their set-up: the pipeline knows none of it by name. A task runs on a processing thread,
// never on a producer's, so it may take locks that the allocation path must not.
#ifndef QUORBEL_EVENT_PROCESSING_HOUSEKEEPING_H
#define QUORBEL_EVENT_PROCESSING_HOUSEKEEPING_H

enum housekeeping_moment : int {
  // Once, when the first events come: pages that an untraced process never needs.
  HOUSEKEEPING_FIRST_EVENTS = 0,
  // Every thousand events or so: cheap, but not for every event.
  HOUSEKEEPING_EVERY_FEW_EVENTS = 1,
};

// Adds a task for the moment; a task given twice runs once. At most a few per moment: false
// when there is no room (the task then never runs). Before the first traced event.
bool event_processing_add_housekeeping(housekeeping_moment moment, void (*task)());

#endif  // QUORBEL_EVENT_PROCESSING_HOUSEKEEPING_H
