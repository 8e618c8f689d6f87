; stub_b.asm -- self-extracting stub B: unpacks the archive data that follow it in its own file.
;
; Runs from an EXE header that starts it as a COM program: CS = DS = ES = SS = the program
; segment prefix, IP = 0x100. Only the 1,837-byte image is loaded; the stub reopens its own file
; and reads from offset 1,869 the text behind the image, then the archive data. Every text slot,
; the name field, the position-code bytes and the auto-run buffer sit at fixed offsets that the
; maker and the build check rely on.

        cpu     8086
        org     0x100

IMAGE_SIZE      equ 1837
TEXT_OFFSET     equ 32 + IMAGE_SIZE         ; file offset of the text behind the image
WORK_SEG        equ (0x100 + IMAGE_SIZE + 15) / 16 ; paragraphs from the prefix to the work area
WORK_PARAS      equ 1644                    ; the most the work area may take
AUTO_PARAS      equ 0x4C                    ; memory kept while the auto-run command runs
RING            equ 4096
LEAF2           equ 2 * 627                 ; child values of leaves start here (doubled)
ROOT2           equ 2 * 626
FREQ_LIMIT      equ 0x8000

; Work area, as offsets in the work segment (the paragraph behind the image). Node indices and
; child values are kept doubled so that they address the 16-bit arrays directly; PARENT's tail
; (entries 627..940) is leaf_node.
FREQ            equ 0                       ; 628 entries, the last one the sentinel
CHILD           equ FREQ + 628 * 2
PARENT          equ CHILD + 627 * 2         ; 941 entries
POSHI           equ PARENT + 941 * 2
POSLEN          equ POSHI + 256             ; code length less 2, i.e. the further bits to read
WINDOW          equ POSLEN + 256
HDR             equ WINDOW + RING           ; the header buffer, laid out as in the archive
HDR_SIZE        equ 150
OUTPATH         equ HDR + HDR_SIZE          ; the 'e' directory, then the member's name
PATH_SIZE       equ 128
INBUF           equ OUTPATH + PATH_SIZE
INBUF_SIZE      equ 16384
PLAIN           equ INBUF                   ; the plain word, needed only until the text is read
WPOS            equ INBUF + INBUF_SIZE      ; window write position
HANDLE          equ WPOS + 2                ; output handle; 1 for the console member
CRC             equ HANDLE + 2
XCRC            equ CRC + 2                 ; expected CRC, saved before the name is terminated
BITCNT          equ XCRC + 2              ; the bit buffer itself is BP while a member decodes
ARCH            equ BITCNT + 2              ; the handle of the stub's own file
INPTR           equ ARCH + 2
INEND           equ INPTR + 2
PACKED_LEFT     equ INEND + 2               ; packed bytes of the member not yet in the buffer
PATHP           equ PACKED_LEFT + 4            ; the path the member is written to
AFTER_NAME      equ PATHP + 2               ; header bytes behind the name, plus 20
MATCH           equ AFTER_NAME + 1            ; nonzero while the text equals the plain word
ONEBYTE         equ MATCH + 1
WORK_END        equ ONEBYTE + 1
; The stack takes the rest of the work memory, where the EXE header starts it too. In the
; prefix it would lie over the command line, whose end DOS overwrites before the line is read:
; with the start address it leaves on the first stack, and at each call, which saves the
; caller's registers on the caller's stack.
STACK_END       equ WORK_PARAS * 16

%if WORK_END + 256 > STACK_END
%error work area too large to leave room for the stack
%endif

; Header fields (offsets in the header buffer).
H_SIZE          equ HDR + 0
H_SUM           equ HDR + 1
H_METHOD        equ HDR + 2
H_PACKED        equ HDR + 7
H_ORIGINAL      equ HDR + 11                ; counted down in place while a member is restored
H_TIME          equ HDR + 15
H_DATE          equ HDR + 17
H_ATTR          equ HDR + 19
H_NAMELEN       equ HDR + 21
H_NAME          equ HDR + 22

start:  jmp     near main               ; the high byte of the jump is also the answer slot
        db      ' ', 0
banner: db      'hako: archivo autoextraible (DOS)', 13, 10, 10, 0
t_noopen: db    'No abro : '
namef:  db      '            ', 0       ; the maker writes the file's own name here
postab: db      0x01, 0x04, 0x0C, 0x18, 0x30
t_exists: db    'ya existe.', 0
t_ask:  db      ' Y/N? ', 0
t_seek: db      'No hay datos', 0
t_write: db     'Disco', 0
t_bad:  db      'Cabec.', 0
t_crc:  db      'CRC'                   ; no terminator: prints the common tail with it
t_tail: db      ' error'
t_eol:  db      13, 10, 0
autocmd: db     8, 'EJECUTAR.BAT'       ; the auto-run member; its stem is the command
xcount: db      0
acount: db      0
wordlen: dw     0
auto_due: db    0                       ; set once the auto-run member is out
edir_end: dw    OUTPATH                 ; end of the 'e' directory in OUTPATH

ANSWER  equ     start + 2
AUTONAME equ    autocmd + 1


main:   mov     sp, WORK_SEG * 16 + STACK_END
        cld
        mov     si, banner
        call    print
        mov     ax, cs
        add     ax, WORK_SEG
        mov     es, ax
        xor     ax, ax
        mov     [es:OUTPATH], ax        ; no 'e' directory, and no drive in it
        mov     ax, 0x3700
        int     0x21
        mov     bh, dl                  ; BH = the switch character while the line is read
        mov     si, 0x81
next_word:
        call    peek_end
        je      blank
        cmp     al, bh
        je      switches
        cmp     al, '-'
        je      switches
        mov     di, PLAIN
        call    copy_word
        sub     di, PLAIN
        mov     [wordlen], di
        jmp     next_word
switches:
        inc     si
switch_letter:
        call    peek_end
        je      next_word
        inc     si
        cmp     al, 'e'
        je      out_dir
        cmp     al, 'x'
        jne     not_x
        inc     byte [xcount]
not_x:  cmp     al, 'a'
        jne     switch_letter
        inc     byte [acount]
        jmp     switch_letter
out_dir:
        mov     di, OUTPATH
        call    copy_word
        cmp     dl, '\'
        je      dir_done
        cmp     dl, '/'
        je      dir_done
        mov     ax, '\'
        stosw
        dec     di
dir_done:
        mov     [edir_end], di
        jmp     next_word
blank:  inc     si
        cmp     al, 13
        jne     next_word

parsed: mov     ah, 0x30
        int     0x21
        cmp     al, 3
        jb      old_dos
        mov     ds, [0x2C]
        xor     si, si
env_string:
        lodsb
        or      al, al
        jz      env_end
env_char:
        lodsb
        or      al, al
        jnz     env_char
        jmp     env_string
env_end:
        lodsw
        dec     ax                      ; the count of strings behind must be 1
        jnz     name_field
        mov     dx, si
        jmp     open_self
old_dos:
        mov     ax, [2]
        sub     ax, 0x38
        mov     ds, ax
        mov     dx, 9
open_self:
        mov     ax, 0x3D00
        int     0x21
        jnc     opened
name_field:
        ; The name field, cut at its first blank, as a path.
        push    cs
        pop     ds
        mov     si, namef
name_char:
        lodsb
        cmp     al, ' '
        ja      name_char
        mov     byte [si - 1], 0
        mov     dx, namef
        mov     ax, 0x3D00
        int     0x21
        jnc     opened
        mov     si, t_noopen
        call    print
        mov     si, t_eol
        jmp     print_exit

opened: push    es
        pop     ds
        mov     [ARCH], ax
        xchg    bx, ax
        mov     ax, 0x4200
        xor     cx, cx
        mov     dx, TEXT_OFFSET
        int     0x21
        jnc     read_text
        mov     si, t_seek
        jmp     fail
read_text:
        ; Compared with the plain word as it is read, so the text needs no buffer of its own.
        mov     ax, [cs:wordlen]
        mov     [MATCH], al
        mov     di, PLAIN
text_byte:
        call    read1
        scasb
        je      text_same
        mov     byte [MATCH], 0
text_same:
        or      al, al
        jnz     text_byte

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

member: call    read1                   ; 0 also at the end of the file
        or      al, al
        jz      end_archive

read_header:
        mov     [H_SIZE], al
        cmp     al, HDR_SIZE - 3        ; the name's terminating zero must fit too
        ja      to_bad
        xor     ah, ah
        inc     ax
        xchg    cx, ax
        mov     dx, H_SUM
        call    read
        jc      to_bad
        cmp     ax, cx                  ; AH is 0 from here: the count is below 256
        jne     to_bad
        mov     si, H_METHOD
        dec     cx
sum_byte:
        lodsb
        add     ah, al
        loop    sum_byte
        cmp     ah, [H_SUM]
        jne     to_bad
        mov     ax, [H_METHOD + 1]
        cmp     ax, 'lh'
        jne     to_bad
        mov     ax, [H_METHOD + 3]
        cmp     ah, '-'
        jne     to_bad
        sub     al, '0'
        cmp     al, 1
        ja      to_bad
        cmp     byte [H_METHOD], '-'
        jne     to_bad
        ; The name must lie inside the header; a length beyond its size is a damaged header,
        ; not a count that wraps.
        mov     bl, [H_NAMELEN]
        mov     al, [H_SIZE]
        sub     al, bl
        jb      to_bad
        mov     [AFTER_NAME], al
        cmp     al, 20
        jae     header_ok
; A header is damaged: the stub's own file is closed first.
to_bad:
bad_header:
        mov     bx, [ARCH]
        mov     ah, 0x3E
        int     0x21
        mov     si, t_bad
; fail: the text at CS:SI and the common tail, status 1.
fail:   call    print_cs
        mov     si, t_tail
print_exit:
        call    print_cs
exit1:  mov     ax, 0x4C01
        int     0x21


; End of the archive data. This code and the exit must lie inside the AUTO_PARAS paragraphs
; that stay ours while the command interpreter runs.
end_archive:
        mov     al, [cs:auto_due]
        and     al, [MATCH]
        jz      exit0
        mov     sp, 0x100               ; the shrunk block keeps only the prefix and this code
        push    cs
        pop     es
        mov     bx, AUTO_PARAS
        mov     ah, 0x4A
        int     0x21
        push    cs
        pop     ds
        mov     byte [AUTONAME + 8], 13
        mov     si, autocmd
        int     0x2E
        mov     ax, cs                  ; the interpreter keeps no register
        mov     ss, ax
        mov     sp, 0x100
exit0:  mov     ax, 0x4C00
        int     0x21
        times   -(($ - $$) > AUTO_PARAS * 16 - 0x100) db 0


header_ok:
        xor     bh, bh
        mov     ax, [H_NAME + bx]
        mov     [XCRC], ax
        mov     [H_NAME + bx], bh
        mov     word [HANDLE], 1
        cmp     word [H_NAMELEN], ('!' << 8) | 1 ; the name "!"
        jne     not_console
        jmp     decode
not_console:
        mov     si, H_NAME
        mov     di, AUTONAME              ; a shorter name differs at its zero
        mov     cx, 12
        push    si
        push    es
        push    cs
        pop     es
        repe    cmpsb
        pop     es
        pop     si
        jne     not_auto
        mov     byte [cs:auto_due], 0xFF
        call    name_path
        jmp     create

not_auto:
        cmp     byte [cs:xcount], 0
        jne     have_name
        ; Without 'x', only the part behind the last separator.
last_part:
        mov     di, si
        call    next_sep
        inc     si
        or      al, al
        jnz     last_part
        mov     si, di
have_name:
        mov     al, [si]
        cmp     al, '\'
        je      from_root
        cmp     al, '/'
        je      from_root
        mov     di, [cs:edir_end]
append: cmp     di, OUTPATH + PATH_SIZE
        jae     to_bad
        lodsb
        stosb
        or      al, al
        jnz     append
        mov     si, OUTPATH
        jmp     path_made
from_root:
        ; A name from the root keeps only the drive of the 'e' directory. With 'x' it starts
        ; the name, so the drive goes over the level and length bytes before it.
        cmp     byte [OUTPATH + 1], ':'
        jne     path_made
        dec     si
        dec     si
        mov     ax, [OUTPATH]
        mov     [si], ax
path_made:
        call    name_path
        mov     ax, 0x4300
        call    dos_path
        jc      make_dirs
        mov     si, t_exists
        call    print_cs
        call    ask
        jne     create
        mov     dx, [H_PACKED]
        mov     cx, [H_PACKED + 2]
        mov     ax, 0x4201
        mov     bx, [ARCH]
        int     0x21
        jmp     member_end

make_dirs:
        ; Every directory along the path, failures ignored; '/' becomes '\'.
        mov     si, [PATHP]
dir_next:
        call    next_sep
        or      al, al
        jz      create
        cmp     si, [PATHP]             ; a separator in front makes no directory
        je      dir_made
        mov     byte [si], 0
        mov     ah, 0x39
        call    dos_path
dir_made:
        mov     byte [si], '\'
        inc     si
        jmp     dir_next

; A write failed (or came up short): the partial file goes.
write_failed:                           ; from flush, with BX the handle
        cmp     bx, 1
        je      write_message
        mov     ah, 0x3E
        int     0x21
create_failed:
        mov     ah, 0x41
        call    dos_path
write_message:
        mov     si, t_write
        jmp     fail

create: mov     ah, 0x3C
        mov     cx, 0x20
        call    dos_path
        jc      create_failed
        mov     [HANDLE], ax

decode: xor     ax, ax
        mov     [CRC], ax
        mov     [WPOS], ax
        mov     si, H_PACKED
        mov     di, PACKED_LEFT
        movsw
        movsw
        mov     ax, [INPTR]             ; an empty buffer
        mov     [INEND], ax
        call    left
        jz      decoded
        cmp     byte [H_METHOD + 3], '1'
        je      lh1
stored_byte:
        call    get_byte
        jc      lh1_done                ; the file ends early
        call    put_byte
        call    take_one
        jnz     stored_byte
        jmp     lh1_done

lh1:
        call    model_reset
        mov     di, WINDOW + RING - 60
        mov     cx, 60
        mov     al, ' '
        rep     stosb
        call    load_two                ; the reader starts empty: the first walk loads at once
lh1_symbol:
        call    decode_symbol
        or      bh, bh
        jnz     lh1_match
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
decoded:
        call    flush                   ; leaves BX = the handle
        cmp     bx, 1
        jne     close_file
        call    ask
        jne     member_end
        jmp     exit0
member_end:
        mov     si, t_eol
        call    print_cs
        jmp     member

close_file:
        mov     ax, 0x5701
        mov     cx, [H_TIME]
        mov     dx, [H_DATE]
        int     0x21
        mov     ah, 0x3E
        int     0x21
        cmp     byte [AFTER_NAME], 22
        jne     attributes
        mov     ax, [CRC]
        cmp     ax, [XCRC]
        je      attributes
        mov     ah, 0x41
        call    dos_path
        mov     si, t_crc
        jmp     print_exit
attributes:
        cmp     byte [cs:acount], 0
        je      member_end
        mov     cl, [H_ATTR]
        xor     ch, ch
        mov     ax, 0x4301
        call    dos_path
        jmp     member_end

; next_sep: SI moves to the next '\' or '/' that is not the second byte of a double-byte
; character, or to the zero at the end; AL = that byte.
next_sep:
        lodsb
        or      al, al
        jz      sep_found
        cmp     al, '\'
        je      sep_found
        cmp     al, '/'
        je      sep_found
        call    is_lead
        jnc     next_sep
        lodsb
        or      al, al
        jnz     next_sep
sep_found:
        dec     si
        ret

; dos_path: int 0x21 with DS:DX = the member's path.
dos_path:
        mov     dx, [PATHP]
        int     0x21
        ret

; name_path: DS:SI becomes the member's path, printed with a blank behind.
name_path:
        mov     [PATHP], si
        call    print
        mov     al, ' '
        jmp     put_char

; print_cs: the zero-terminated text at CS:SI. print: the same at DS:SI.
print_cs:
        push    ds
        push    cs
        pop     ds
        call    print
        pop     ds
        ret
print:  lodsb
        or      al, al
        jz      printed
        call    put_char
        jmp     print
printed:
        ret

; put_char: AL to the console.
put_char:
        mov     dl, al
        mov     ah, 2
        int     0x21
        ret

; ask: the question, then keys until Y or N (either case), echoed through the answer slot.
; Returns ZF set for N.
ask:    mov     si, t_ask
        call    print_cs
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
        mov     si, ANSWER
        call    print_cs
        pop     ax
        cmp     al, 'N'
        ret

; peek_end: AL = the command-line character at SI (CR past the end of the prefix); ZF set
; when it ends a word.
peek_end:
        mov     al, 13
        cmp     si, 0x100
        jae     peek_cr
        mov     al, [si]
        cmp     al, ' '
        je      peeked
        cmp     al, 9
        je      peeked
peek_cr:
        cmp     al, 13
peeked: ret

; is_lead: CF set when AL starts a Shift-JIS double-byte character (0x80..0x9F, 0xE0..0xFD:
; with bit 5 flipped, one run 0xA0..0xDD). Changes AH.
is_lead:
        mov     ah, al
        xor     ah, 0x20
        sub     ah, 0xA0
        cmp     ah, 0xDE - 0xA0
        ret

; copy_word: the word at SI to ES:DI, double-byte characters kept whole, zero-terminated (DI
; stays on the zero). DL = its last character when that is a single byte, 0 after a double-byte
; one, and '\' for an empty word.
copy_word:
        mov     dl, '\'
copy_char:
        call    peek_end
        je      copied
        inc     si
        stosb
        mov     dl, al
        call    is_lead
        jnc     copy_char
        call    peek_end
        cmp     al, 13
        je      copied
        inc     si
        stosb
        mov     dl, 0
        jmp     copy_char
copied: mov     byte [es:di], 0
        ret

; read: CX bytes from the stub's own file to DS:DX; AX = the count read, CF on failure.
read:   mov     ah, 0x3F
        mov     bx, [ARCH]
        int     0x21
        ret

; read1: AL = the next byte of the file; AL = 0 and CF at its end.
read1:  mov     cx, 1
        mov     dx, ONEBYTE
        call    read
        jc      read1_end
        dec     ax
        jnz     read1_end
        mov     al, [ONEBYTE]
        ret
read1_end:
        xor     al, al
        stc
        ret

; get_byte: AL = the next packed byte of the member; CF and AL = 0xFF when all of them have
; been read. The buffer is refilled with at most the member's remaining packed bytes. Keeps
; other registers but SI.
get_byte:
        push    bx
        push    cx
        push    dx
        mov     si, [INPTR]
        cmp     si, [INEND]
        jb      buffered
        mov     cx, INBUF_SIZE
        cmp     word [PACKED_LEFT + 2], 0
        jne     refill
        cmp     [PACKED_LEFT], cx
        jae     refill
        mov     cx, [PACKED_LEFT]
refill: sub     [PACKED_LEFT], cx
        sbb     word [PACKED_LEFT + 2], 0
        mov     dx, INBUF
        mov     si, dx
        call    read
        jnc     refilled
        xor     ax, ax
refilled:
        add     ax, si
        mov     [INEND], ax
        cmp     si, ax
        mov     al, 0xFF                ; what the two-byte load of the bit reader takes
        stc
        je      got_byte
buffered:
        lodsb
        mov     [INPTR], si
        clc
got_byte:
        pop     dx
        pop     cx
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
; Keeps AX; BX = the output handle.
flush:  push    ax
        mov     bx, [HANDLE]
        mov     cx, [WPOS]
        jcxz    flush_done
        push    cx
        mov     si, WINDOW
        mov     dx, [CRC]
crc_byte:
        lodsb
        xor     dl, al
        mov     al, 8
crc_bit:
        shr     dx, 1
        jnc     crc_next
        xor     dx, 0xA001
crc_next:
        dec     al
        jnz     crc_bit
        loop    crc_byte
        mov     [CRC], dx
        pop     cx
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
        shl     bp, 1
        jnc     bit_zero
        inc     bx
        inc     bx
bit_zero:
        dec     byte [BITCNT]
        jnz     bit_done
load_two:
        call    get_byte
        push    ax                      ; a refill changes AH
        call    get_byte
        pop     dx
        mov     ah, dl
        mov     bp, ax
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
        jnc     appended
        mov     al, 0                   ; the one-byte load fills with zeros
appended:
        mov     cl, 8
        sub     cl, [BITCNT]
        xor     ah, ah
        shl     ax, cl
        or      bp, ax
        add     byte [BITCNT], 8
        pop     cx
bits_ready:
        sub     [BITCNT], cl
take_bit:
        shl     bp, 1
        rcl     dx, 1
        dec     cl
        jnz     take_bit
        ret

%include "lh1_model.inc"
