/* One function, layout_call(fn, arg), that calls fn(arg) from a frame of FRAME_PAD bytes
   with no frame pointer: built twice with two sizes, its code has the same length and the
   same return address in both, and only its unwinding rule differs. */
#define QUORBEL_TEXT(x) #x
#define QUORBEL_STRING(x) QUORBEL_TEXT(x)

__asm__(
    "  .text\n"
    "  .globl layout_call\n"
    "  .type layout_call, @function\n"
    "layout_call:\n"
    "  .cfi_startproc\n"
    "  subq $" QUORBEL_STRING(FRAME_PAD) ", %rsp\n"
    "  .cfi_adjust_cfa_offset " QUORBEL_STRING(FRAME_PAD) "\n"
    "  movq %rdi, %rax\n"
    "  movq %rsi, %rdi\n"
    "  call *%rax\n"
    "  addq $" QUORBEL_STRING(FRAME_PAD) ", %rsp\n"
    "  .cfi_adjust_cfa_offset -" QUORBEL_STRING(FRAME_PAD) "\n"
    "  ret\n"
    "  .cfi_endproc\n"
    "  .size layout_call, .-layout_call\n");
