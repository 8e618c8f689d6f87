; stub_a.asm -- self-extracting stub A: unpacks the archive data loaded into memory behind it.
;
; Runs as a COM program (or from an EXE header that starts it the same way): CS = DS = ES = SS
; = the program segment prefix, IP = 0x100. The maker fills the paragraph word at offset 2; the
; archive data start right behind the 1,263-byte image. Every text slot, the paragraph word and
; the position-code bytes sit at fixed offsets that the maker and the build check rely on.

        cpu     8086
        org     0x100

IMAGE_SIZE      equ 1263
DATA_START      equ 0x100 + IMAGE_SIZE      ; archive data, as an offset in the program segment
WORK_PARAS      equ 598                     ; the most the work area may take
RING            equ 4096
LEAF2           equ 2 * 627                 ; child values of leaves start here (doubled)
ROOT2           equ 2 * 626
FREQ_LIMIT      equ 0x8000

; Work area, as offsets in the work segment. Node indices and child values are kept doubled so
; that they address the 16-bit arrays directly; PARENT's tail (entries 627..940) is leaf_node.
FREQ            equ 0                       ; 628 entries, the last one the sentinel
CHILD           equ FREQ + 628 * 2
PARENT          equ CHILD + 627 * 2         ; 941 entries
CRCTAB          equ PARENT + 941 * 2
POSHI           equ CRCTAB + 512
POSLEN          equ POSHI + 256             ; code length less 2, i.e. the further bits to read
WINDOW          equ POSLEN + 256
HDR             equ WINDOW + RING           ; the header buffer, laid out as in the archive
HDR_SIZE        equ 36
ARCOFF          equ HDR + HDR_SIZE          ; far pointer to the next archive byte, offset < 16
ARCSEG          equ ARCOFF + 2
WPOS            equ ARCSEG + 2              ; window write position
HANDLE          equ WPOS + 2                ; output handle; 1 for the console member
CRC             equ HANDLE + 2
XCRC            equ CRC + 2                 ; expected CRC, saved before the name is terminated
BITBUF          equ XCRC + 2
BITCNT          equ BITBUF + 2
WORK_END        equ BITCNT + 2

%if WORK_END > WORK_PARAS * 16
%error work area too large
%endif

; Header fields (offsets in the header buffer).
H_SIZE          equ HDR + 0
H_SUM           equ HDR + 1
H_METHOD        equ HDR + 2
H_PACKED        equ HDR + 7
H_ORIGINAL      equ HDR + 11                ; counted down in place while a member is restored
H_TIME          equ HDR + 15
H_DATE          equ HDR + 17
H_NAMELEN       equ HDR + 21
H_NAME          equ HDR + 22

start:  jmp     short main
para:   dw      (0x100 + IMAGE_SIZE + 15) / 16  ; 95; its high byte is also the answer slot
        db      ' ', '$'
banner: db      'hako: archivo autoextraible (DOS)', 13, 10, 10, '$'
postab: db      0x01, 0x04, 0x0C, 0x18, 0x30
t_exists: db    'ya existe.', '$'
t_ask:  db      ' Y/N? ', '$'
t_mem:  db      'No RAM', '$'
t_write: db     'Disco', '$'
t_bad:  db      'Cabec.', '$'
t_crc:  db      'CRC'                   ; no terminator: prints the common tail with it
t_tail: db      ' error'
t_eol:  db      13, 10, '$'

ANSWER  equ     para + 1

main:   mov     sp, 0x100
        cld
        mov     dx, banner
        call    print
        mov     ax, cs
        add     ax, [para]
        mov     bx, ax
        add     bx, WORK_PARAS
        jc      no_memory
        cmp     bx, [2]                 ; top of memory, from the program segment prefix
        jbe     have_memory
no_memory:
        mov     dx, t_mem
        jmp     fail

have_memory:
        mov     ds, ax
        mov     es, ax
        ; CRC-16 table, reflected constant 0xA001.
        mov     di, CRCTAB
        xor     cx, cx
crc_entry:
        mov     ax, cx
        mov     bl, 8
crc_bit:
        shr     ax, 1
        jnc     crc_next
        xor     ax, 0xA001
crc_next:
        dec     bl
        jnz     crc_bit
        stosw
        inc     cl
        jnz     crc_entry
        ; Position decoding tables: the code length of u grows by one at each listed value, so
        ; u takes 32 entries at first, halving at each step.
        mov     di, POSHI
        xor     dx, dx                  ; dl = u
        mov     bx, 0x2001              ; bh = entries per u, bl = further bits to read
        mov     si, postab
pos_u:  cmp     dl, [cs:si]             ; behind the five values comes text, all above 63
        jne     pos_fill
        inc     si
        shr     bh, 1
        inc     bl
pos_fill:
        mov     cl, bh                  ; ch is 0
        mov     al, dl
pos_entry:
        mov     [di + 256], bl
        stosb
        loop    pos_entry
        inc     dx
        cmp     dl, 64
        jb      pos_u
        mov     ax, cs
        add     ax, DATA_START >> 4
        mov     [ARCSEG], ax
        mov     word [ARCOFF], DATA_START & 15

member: call    get_byte
        or      al, al
        jnz     read_header
exit0:  mov     ax, 0x4C00
        int     0x21

read_header:
        mov     [H_SIZE], al
        cmp     al, HDR_SIZE - 2
        ja      bad_header
        mov     cl, al
        xor     ch, ch
        inc     cx
        mov     di, H_SUM
        xor     ah, ah
header_byte:
        call    get_byte
        stosb
        add     ah, al
        loop    header_byte
        sub     ah, [H_SUM]             ; the sum of the bytes behind the checksum byte
        cmp     ah, [H_SUM]
        jne     bad_header
        mov     ax, [H_METHOD + 1]
        cmp     ax, 'lh'
        jne     bad_header
        mov     ax, [H_METHOD + 3]
        cmp     ah, '-'
        jne     bad_header
        sub     al, '0'
        cmp     al, 1
        ja      bad_header
        cmp     byte [H_METHOD], '-'
        jne     bad_header
        ; The name and its terminating zero must lie inside the header and the buffer.
        mov     bl, [H_NAMELEN]
        cmp     bl, HDR_SIZE - 23
        ja      bad_header
        mov     al, bl
        add     al, 20
        cmp     al, [H_SIZE]
        jbe     header_ok
bad_header:
        mov     dx, t_bad
fail:   call    print
        mov     dx, t_tail
        call    print
exit1:  mov     ax, 0x4C01
        int     0x21

header_ok:
        xor     bh, bh
        mov     ax, [H_NAME + bx]
        mov     [XCRC], ax
        mov     [H_NAME + bx], bh
        mov     word [HANDLE], 1
        cmp     word [H_NAMELEN], ('!' << 8) | 1 ; the name "!"
        je      decode
file_member:
        mov     si, H_NAME
print_name:
        lodsb
        or      al, al
        jz      name_done
        call    put_char
        jmp     print_name
name_done:
        mov     al, ' '
        call    put_char
        mov     dx, H_NAME
        mov     ax, 0x4300
        int     0x21
        jc      create
        mov     dx, t_exists
        call    print
        call    ask
        jne     create
        ; Skip: step the archive pointer over the packed data.
        mov     ax, [H_PACKED]
        mov     [H_ORIGINAL], ax
        mov     ax, [H_PACKED + 2]
        mov     [H_ORIGINAL + 2], ax
skip_byte:
        call    left
        jz      member_end
        call    get_byte
        call    take_one
        jmp     skip_byte

create: mov     ah, 0x3C
        mov     cx, 0x20
        mov     dx, H_NAME
        int     0x21
        jc      create_failed
        mov     [HANDLE], ax

decode: xor     ax, ax
        mov     [CRC], ax
        mov     [WPOS], ax
        cmp     byte [H_METHOD + 3], '1'
        je      lh1
stored_byte:
        call    left
        jz      decoded
        call    get_byte
        call    put_byte
        call    take_one
        jmp     stored_byte

lh1:    call    left
        jz      decoded
        call    model_reset
        mov     di, WINDOW + RING - 60
        mov     cx, 60
        mov     al, ' '
        rep     stosb
        call    load_two                ; the reader starts empty: the first walk loads at once
lh1_symbol:
        call    decode_symbol
        cmp     bx, 256
        jae     lh1_match
        mov     al, bl
        call    put_byte
        call    take_one
        jnz     lh1_symbol
        jmp     lh1_done
lh1_match:
        sub     bx, 253
        push    bx
        call    decode_position
        pop     cx
        mov     si, [WPOS]
        sub     si, bx
        dec     si
match_byte:
        and     si, RING - 1
        mov     al, [WINDOW + si]
        call    put_byte
        inc     si
        call    take_one
        jz      lh1_done
        loop    match_byte
        jmp     lh1_symbol
lh1_done:
        ; Give back the whole bytes still in the bit buffer: the next header follows the last
        ; byte of this member's data.
        mov     al, [BITCNT]
        mov     cl, 3
        shr     al, cl
        xor     ah, ah
        sub     [ARCOFF], ax
        jnc     decoded
        add     word [ARCOFF], 16
        dec     word [ARCSEG]

decoded:
        call    flush
        mov     bx, [HANDLE]
        cmp     bx, 1
        jne     close_file
        call    ask
        je      exit0
member_end:
        mov     dx, t_eol
        call    print
        jmp     member

close_file:
        mov     ax, 0x5701
        mov     cx, [H_TIME]
        mov     dx, [H_DATE]
        int     0x21
        mov     ah, 0x3E
        int     0x21
        mov     al, [H_SIZE]
        sub     al, [H_NAMELEN]
        cmp     al, 22
        jne     member_end
        mov     ax, [CRC]
        cmp     ax, [XCRC]
        je      member_end
        mov     dx, H_NAME
        mov     ah, 0x41
        int     0x21
        mov     dx, t_crc
        call    print
        jmp     exit1

; A write failed (or came up short): the partial file goes.
write_failed:                           ; from flush, with BX the handle
        cmp     bx, 1
        je      write_message
        mov     ah, 0x3E
        int     0x21
create_failed:
        mov     dx, H_NAME
        mov     ah, 0x41
        int     0x21
write_message:
        mov     dx, t_write
        jmp     fail

; print: the '$'-terminated text at CS:DX.
print:  push    ds
        push    cs
        pop     ds
        mov     ah, 9
        int     0x21
        pop     ds
        ret

; put_char: AL to the console.
put_char:
        mov     dl, al
        mov     ah, 2
        int     0x21
        ret

; ask: the question, then keys until Y or N (either case), echoed through the answer slot.
; Returns ZF set for N.
ask:    mov     dx, t_ask
        call    print
ask_key:
        mov     ah, 8
        int     0x21
        and     al, 0xDF
        cmp     al, 'Y'
        je      ask_echo
        cmp     al, 'N'
        jne     ask_key
ask_echo:
        mov     [cs:ANSWER], al
        push    ax
        mov     dx, ANSWER
        call    print
        pop     ax
        cmp     al, 'N'
        ret

; get_byte: AL = the next archive byte; the far pointer stays normalised. Keeps other registers.
get_byte:
        push    bx
        push    es
        les     bx, [ARCOFF]
        mov     al, [es:bx]
        pop     es
        inc     bx
        mov     [ARCOFF], bx
        cmp     bl, 16
        jb      get_done
        mov     byte [ARCOFF], 0
        inc     word [ARCSEG]
get_done:
        pop     bx
        ret

; take_one: one byte of the original size restored; ZF set when none is left. left: only the
; test. Both change AX only.
take_one:
        sub     word [H_ORIGINAL], 1
        sbb     word [H_ORIGINAL + 2], 0
left:   mov     ax, [H_ORIGINAL]
        or      ax, [H_ORIGINAL + 2]
        ret

; put_byte: AL into the window; a full window is written out. Keeps all registers.
put_byte:
        push    di
        mov     di, [WPOS]
        mov     [WINDOW + di], al
        inc     di
        mov     [WPOS], di
        cmp     di, RING
        jb      put_done
        push    cx
        push    si
        call    flush
        pop     si
        pop     cx
put_done:
        pop     di
        ret

; flush: writes the window's WPOS bytes, advances the CRC over them and marks the progress.
; Keeps AX.
flush:  push    ax
        mov     cx, [WPOS]
        jcxz    flush_done
        push    cx
        mov     si, WINDOW
        mov     dx, [CRC]
crc_byte:
        lodsb
        xor     al, dl
        mov     bl, al
        xor     bh, bh
        shl     bx, 1
        mov     dl, dh
        xor     dh, dh
        xor     dx, [CRCTAB + bx]
        loop    crc_byte
        mov     [CRC], dx
        pop     cx
        mov     bx, [HANDLE]
        mov     dx, WINDOW
        mov     ah, 0x40
        int     0x21
        jc      write_failed
        cmp     bx, 1
        je      flushed
        cmp     ax, cx
        jne     write_failed
        mov     al, '.'
        call    put_char
flushed:
        mov     word [WPOS], 0
flush_done:
        pop     ax
        ret

; decode_symbol: walks from the root by the next bits; returns BX = the symbol (0..313).
decode_symbol:
        mov     bx, ROOT2
walk_node:
        mov     bx, [CHILD + bx]
        cmp     bx, LEAF2
        jae     walk_leaf
        call    next_bit
        jmp     walk_node
walk_leaf:
        call    model_update
        sub     bx, LEAF2
        shr     bx, 1
        ret

; next_bit: adds twice the next bit to BX; loads two bytes as soon as the buffer runs empty.
next_bit:
        shl     word [BITBUF], 1
        jnc     bit_zero
        inc     bx
        inc     bx
bit_zero:
        dec     byte [BITCNT]
        jnz     bit_done
load_two:
        call    get_byte
        mov     ah, al
        call    get_byte
        mov     [BITBUF], ax
        mov     byte [BITCNT], 16
bit_done:
        ret

; take_bits: shifts the next CL bits (1..8) into DX from below; one byte is appended to the
; buffer first when 8 or fewer bits remain. CL ends at 0; BX is kept.
take_bits:
        cmp     byte [BITCNT], 8
        ja      bits_ready
        push    cx
        call    get_byte
        mov     cl, 8
        sub     cl, [BITCNT]
        xor     ah, ah
        shl     ax, cl
        or      [BITBUF], ax
        add     byte [BITCNT], 8
        pop     cx
bits_ready:
        sub     [BITCNT], cl
take_bit:
        shl     word [BITBUF], 1
        rcl     dx, 1
        dec     cl
        jnz     take_bit
        ret

%include "lh1_model.inc"
