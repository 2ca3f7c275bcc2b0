/* The daemon binary, carried inside the plug-in and written out when the
   service is installed. SARVOD_PATH is set by the build. */
        .section .rodata.sarvo_embedded_sarvod, "a", @progbits
        .balign 16
        .global sarvo_embedded_sarvod_begin
        .hidden sarvo_embedded_sarvod_begin
sarvo_embedded_sarvod_begin:
        .incbin SARVOD_PATH
        .global sarvo_embedded_sarvod_end
        .hidden sarvo_embedded_sarvod_end
sarvo_embedded_sarvod_end:
        .byte 0
        .section .note.GNU-stack, "", @progbits
