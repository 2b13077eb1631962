/*
 * Quorbel: native-memory tracking agent for Java virtual machines on Linux/glibc.
 *
 * This is the one public header of libquorbel.so. It declares the exported C ABI: the
 * start-up entry points, the option parser, the event pipeline and its producers, the
 * allocation hooks, call-stack capture, the trace trigger, the ordered tables and the
 * private heap with its debugging layer. Everything not declared here is internal.
 *
 * The heap's statistics record is named `struct mallinfo` with ten word-sized fields (the
 * layout of glibc's mallinfo2), so this header does not mix with glibc's <malloc.h>.
 * Define QUORBEL_OMIT_MALLINFO before including it to leave that record and dlmallinfo out.
 */
#ifndef QUORBEL_H
#define QUORBEL_H

#include <stddef.h>
#include <stdint.h>

#define QUORBEL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Start-up ------------------------------------------------------------------------ */

/* JVM TI entry point. vm is the JavaVM pointer; options may be null. 0 on success, -1 on
 * failure. */
QUORBEL_API int32_t Agent_OnLoad(void* vm, char* options, void* reserved);
/* JVM TI entry point of an agent loaded into a running JVM (dynamic attach): starts the
 * agent there, or in a traced JVM takes a request (see src/startup/attach.cpp). 0 when
 * done. */
QUORBEL_API int32_t Agent_OnAttach(void* vm, char* options, void* reserved);
/* Start-up for hosts without a virtual machine; ends the process on failure. */
QUORBEL_API void initQuorbel(void);
/* What a start-up with this option text (null: none) would refuse, checked in the calling
 * process: the options, the environment variables, the report file (opened and closed; a
 * file the check made is removed) and the trigger file. Prints the start-up's messages;
 * 0 when it would start, 1 when not. Installs nothing, starts no thread. */
QUORBEL_API int quorbel_check_options(const char* options);

/* Never called: its address is the one frame of the report's record of frees of blocks
 * allocated before an attach. */
QUORBEL_API void frees_of_blocks_allocated_before_the_attach(void);

/* ---- Option parser and strings ------------------------------------------------------- */

typedef struct config_option {
  char* name;                 /* owned; may be empty */
  char* value;                /* owned, or the shared empty text for an item without '=' */
  struct config_option* next; /* following record, null at the end */
} config_option;

QUORBEL_API int parse_config_string(const char* text, config_option** list);
QUORBEL_API config_option* find_option(config_option** list, const char* name);
QUORBEL_API void free_config_option(config_option** option);
QUORBEL_API int strcmp_ci(const char* a, const char* b, int32_t* result);
QUORBEL_API char* local_strdup(const char* s);

/* ---- Call stacks --------------------------------------------------------------------- */

typedef struct call_stack {
  uint32_t count;   /* number of return addresses held */
  void** addresses; /* innermost first; null when count is 0 (walk_stack) */
} call_stack;

QUORBEL_API call_stack* walk_stack(int32_t depth, int32_t skip);
QUORBEL_API call_stack* clone_stack(const call_stack* source);
QUORBEL_API void free_stack(call_stack* record);

/* ---- Event pipeline ------------------------------------------------------------------ */

QUORBEL_API int32_t configure_event_processing(config_option** options, void* vm);
QUORBEL_API void shutdown_event_processing(void);
QUORBEL_API int32_t get_write_thread_sleep_time(void);
QUORBEL_API const char* get_output_file_name(void);
QUORBEL_API int32_t get_stack_depth(void);
QUORBEL_API int current_thread_is_profiler(void);

/* Producers. The plain four take ownership of stack; the JNI two capture their own. */
QUORBEL_API void malloc_occurred(void* pointer, uint64_t size, call_stack* stack);
QUORBEL_API void free_occurred(void* pointer, call_stack* stack);
QUORBEL_API void realloc_occurred(void* old_pointer, void* new_pointer, uint64_t size,
                                  call_stack* stack);
QUORBEL_API void memalign_occurred(void* pointer, uint64_t alignment, uint64_t size,
                                   call_stack* stack);
QUORBEL_API void jni_alloc_occurred(void* pointer, uint64_t size);
QUORBEL_API void jni_free_occurred(void* pointer);

/* ---- Allocation hooks and trace trigger ---------------------------------------------- */

QUORBEL_API int configure_memory_operation_hooking(config_option** options);
QUORBEL_API void shutdown_memory_operation_hooking(void);

QUORBEL_API int configure_triggering(void);
QUORBEL_API int is_trace_enabled(void);
QUORBEL_API int was_triggered_late(void);

/* ---- Ordered tables ------------------------------------------------------------------ */

/* compare(stored key, given key): negative, zero or positive. */
typedef int32_t (*aht_compare_function)(void* stored, void* given);
/* Debugging print only: a text for a key or data value. */
typedef const char* (*aht_to_string_function)(void* value);

typedef struct aht_avl_node {
  struct aht_avl_node* parent;
  struct aht_avl_node* left;
  struct aht_avl_node* right;
  struct aht_avl_node* previous; /* next smaller key in the whole table */
  struct aht_avl_node* next;     /* next greater key in the whole table */
  void* key;
  void* data;
  int32_t left_height;  /* levels of the left subtree */
  int32_t right_height; /* levels of the right subtree */
} aht_avl_node;

typedef struct aht_avl_tree {
  aht_compare_function compare;
  aht_to_string_function key_to_string;
  aht_to_string_function data_to_string;
  aht_avl_node* root;
} aht_avl_tree;

QUORBEL_API aht_avl_tree* aht_alloc_avl_tree(aht_compare_function compare,
                                             aht_to_string_function key_to_string,
                                             aht_to_string_function data_to_string);
QUORBEL_API int aht_avl_insert(aht_avl_tree* tree, void* key, void* data);
QUORBEL_API int aht_avl_search(aht_avl_tree* tree, void* key, void** data);
QUORBEL_API int aht_avl_delete(aht_avl_tree* tree, void* key, void** data);
QUORBEL_API void* aht_avl_tree_iterate(aht_avl_tree* tree, aht_avl_node** cursor);
QUORBEL_API void aht_avl_free(aht_avl_tree* tree);
QUORBEL_API void aht_print_tree(aht_avl_tree* tree);
QUORBEL_API void aht_avl_check_consistency(aht_avl_tree* tree);
QUORBEL_API aht_avl_node* _allocate_node(void);
QUORBEL_API aht_avl_node** _get_reference(aht_avl_tree* tree, aht_avl_node* node);

/* ---- Private heap -------------------------------------------------------------------- */

QUORBEL_API void* dlmalloc(size_t n);
QUORBEL_API void dlfree(void* p);
QUORBEL_API void* dlcalloc(size_t count, size_t size);
QUORBEL_API void* dlrealloc(void* p, size_t n);
QUORBEL_API void* dlmemalign(size_t alignment, size_t n);

#ifndef QUORBEL_OMIT_MALLINFO
struct mallinfo {
  size_t arena;    /* bytes of all chunks in all segments plus the top reserve */
  size_t ordblks;  /* free chunks in the segments, plus 1 for top */
  size_t smblks;   /* always 0 */
  size_t hblks;    /* always 0 */
  size_t hblkhd;   /* footprint - arena */
  size_t usmblks;  /* max footprint */
  size_t fsmblks;  /* always 0 */
  size_t uordblks; /* footprint - free bytes */
  size_t fordblks; /* free bytes */
  size_t keepcost; /* top size */
};
QUORBEL_API struct mallinfo dlmallinfo(void);
#endif
QUORBEL_API void dlmalloc_stats(void);
QUORBEL_API int dlmallopt(int param, int value);
QUORBEL_API size_t dlmalloc_footprint(void);
QUORBEL_API size_t dlmalloc_max_footprint(void);
QUORBEL_API size_t dlmalloc_footprint_limit(void);
QUORBEL_API size_t dlmalloc_set_footprint_limit(size_t bytes);
QUORBEL_API int dlmalloc_trim(size_t pad);
QUORBEL_API size_t dlmalloc_usable_size(void* p);
QUORBEL_API void** dlindependent_calloc(size_t n, size_t elem_size, void** chunks);
QUORBEL_API void** dlindependent_comalloc(size_t n, size_t* sizes, void** chunks);
QUORBEL_API size_t dlbulk_free(void** array, size_t n);
QUORBEL_API void* dlrealloc_in_place(void* p, size_t n);
QUORBEL_API void* dlvalloc(size_t n);
QUORBEL_API void* dlpvalloc(size_t n);
QUORBEL_API int dlposix_memalign(void** pp, size_t alignment, size_t n);

/* Count of heap resets after detected corruption. */
QUORBEL_API extern int32_t malloc_corruption_error_count;

/* ---- Heap debugging layer ------------------------------------------------------------ */

QUORBEL_API int configure_internal_memory_debugging(void);
QUORBEL_API void* pf_debug_malloc(size_t size, const char* file, int line);
QUORBEL_API void* pf_debug_calloc(size_t count, size_t size, const char* file, int line);
QUORBEL_API void* pf_debug_realloc(void* old, size_t size, const char* file, int line);
QUORBEL_API void* pf_debug_memalign(size_t alignment, size_t size, const char* file, int line);
QUORBEL_API void* pf_debug_valloc(size_t size, const char* file, int line);
QUORBEL_API char* pf_debug_strdup(const char* s, const char* file, int line);
QUORBEL_API void pf_debug_free(void* p, const char* file, int line);

#ifdef __cplusplus
}
#endif

#endif /* QUORBEL_H */
