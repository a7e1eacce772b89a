#include "host/hosting/slot_call.h"

// callAsHost(operation, self, words, count, misalignment, stackMoved), cdecl.
// EDI holds the stack pointer the callee must return with; EBP the frame.
asm(R"(
    .text
    .globl _callAsHost
    .def _callAsHost; .scl 2; .type 32; .endef
_callAsHost:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 16(%ebp), %esi          # words
    movl 20(%ebp), %ebx          # count
    leal 0(,%ebx,4), %edx        # bytes of arguments
    leal -64(%esp), %eax         # well below this frame
    subl %edx, %eax
    andl $-16, %eax
    addl 24(%ebp), %eax          # ESP at the call
    leal (%eax,%edx), %edi       # ESP before the pushes
    movl %edi, %esp
1:  testl %ebx, %ebx
    jz 2f
    decl %ebx
    pushl (%esi,%ebx,4)
    jmp 1b
2:  movl 12(%ebp), %ecx          # self
    call *8(%ebp)
    movl %esp, %ecx
    subl %edi, %ecx
    movl 28(%ebp), %edx
    movl %ecx, (%edx)            # stackMoved
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");
