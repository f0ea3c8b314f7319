;;; cmdscript-mode.el --- Major mode for cmdpack's command scripts  -*- lexical-binding: t -*-

;; Copyright 2026 the cmdpack developers

;; Author: the cmdpack developers <developers@cmdpack.example.org>
;; Keywords: languages
;; Package-Requires: ((emacs "27.1"))

;; This file is not part of GNU Emacs.

;;; Commentary:

;; A major mode for the command scripts that cmdpack turns into binary
;; records, for files named *.cmdscript.  A script's buffer holds the file's
;; bytes exactly: it is read and written as UTF-8 with no conversion of line
;; ends, so that a byte order mark and carriage returns stay in it, and no
;; final newline is added on saving.  That is what cmdpack reads, and what
;; cmdlint's language server is sent.
;;
;; The mode highlights comments, command letters, prefixes, numbers, dates
;; and texts for one command a line, and starts eglot with `cmdlint --lsp',
;; for cmdlint's diagnostics, hovers and quick fixes.  All that an init file
;; needs is
;;
;;     (require 'cmdscript-mode)
;;
;; Keys: C-c C-a the quick fixes at point, C-c C-d the hover in a buffer of
;; its own, M-n and M-p the next and the previous diagnostic.

;;; Code:

(require 'flymake)

(defvar eglot-server-programs)
(declare-function eglot-ensure "eglot")
(declare-function eglot-code-actions "eglot")

(defgroup cmdscript nil
  "Command scripts for cmdpack."
  :group 'languages
  :prefix "cmdscript-")

(defface cmdscript-diagnostic
  '((((supports :underline (:style wave))))
    (t :inverse-video t))
  "Added to the faces of the diagnostics where a wavy underline cannot be drawn.
On a terminal, a diagnostic's own colour on blanks cannot be seen: a
warning on white space is shown in inverse video."
  :group 'cmdscript)

;; What cmdpack takes for white space within a line, and for its tokens.
(defconst cmdscript--blank "[ \t\r\v\f]"
  "A byte that cmdpack takes for white space, the newline aside.")

(defconst cmdscript--number "\\([-+]?[0-9]+\\)\\(?:[ \t\r\v\f]+\\|$\\)"
  "A number that white space or the end of its line follows.")

(defconst cmdscript--date
  (concat cmdscript--blank "*\\([!-~]\\)" cmdscript--blank "*" cmdscript--number
          "\\([-+]?[0-9]+\\)" cmdscript--blank "+\\([-+]?[0-9]+\\)" cmdscript--blank "+"
          "\\([-+]?[0-9]+\\)\\(?:" cmdscript--blank "+\\|$\\)")
  "The prefix, number and date that follow an \"a\" or an \"i\".")

(defconst cmdscript--lines
  `((comment . ,(concat "^" cmdscript--blank "*\\(#.*\\)"))
    (p . ,(concat "^" cmdscript--blank "*\\(p\\)"))
    (a . ,(concat "^" cmdscript--blank "*\\(a\\)" cmdscript--date))
    (i . ,(concat "^" cmdscript--blank "*\\(i\\)" cmdscript--date "\\([^ \t\r\v\f\n].*\\)"))
    (other . ,(concat "^" cmdscript--blank "*\\([!\"$-`b-hj-oq-~]\\)" cmdscript--blank "*\\([!-~]\\)"
                      cmdscript--blank "*" cmdscript--number)))
  "A command at the start of a line, by its kind, with a group for each token.")

(defconst cmdscript--whole-line
  (concat "^" cmdscript--blank "*\\(?:"
          (mapconcat (lambda (kind) (concat "\\(?:" (substring (cdr (assq kind cmdscript--lines)) 1) "\\)"))
                     '(a other p) "\\|")
          "\\)?" cmdscript--blank "*\\(?:#.*\\)?$"
          "\\|" (cdr (assq 'i cmdscript--lines)))
  "A line that ends where a command letter is expected.")

(defun cmdscript--command-start-p ()
  "Whether the line at point begins where cmdpack expects a command letter.
It does when it is the first line, or the line before it is whole: it
holds no command, or commands that end on it.  Where the line before
goes on into this one (a text or an argument on a later line), or cannot
be followed, this line is not highlighted."
  (save-excursion
    (beginning-of-line)
    (or (bobp)
        (progn (forward-line -1)
               (looking-at-p cmdscript--whole-line)))))

(defun cmdscript--matcher (regexp)
  "A font-lock matcher for REGEXP at the start of a command's line."
  (lambda (limit)
    (let (found)
      (while (and (not found) (re-search-forward regexp limit t))
        (setq found (save-match-data
                      (save-excursion
                        (goto-char (match-beginning 0))
                        (cmdscript--command-start-p)))))
      found)))

(defconst cmdscript-font-lock-keywords
  (let ((date '((2 font-lock-variable-name-face) (3 font-lock-constant-face)
                (4 font-lock-builtin-face) (5 font-lock-builtin-face) (6 font-lock-builtin-face))))
    `((,(cmdscript--matcher (cdr (assq 'comment cmdscript--lines))) (1 font-lock-comment-face))
      (,(cmdscript--matcher (cdr (assq 'p cmdscript--lines))) (1 font-lock-keyword-face))
      (,(cmdscript--matcher (cdr (assq 'a cmdscript--lines))) (1 font-lock-keyword-face) ,@date)
      (,(cmdscript--matcher (cdr (assq 'i cmdscript--lines))) (1 font-lock-keyword-face) ,@date
       (7 font-lock-string-face))
      (,(cmdscript--matcher (cdr (assq 'other cmdscript--lines))) (1 font-lock-keyword-face)
       (2 font-lock-variable-name-face) (3 font-lock-constant-face))))
  "Comments, letters, prefixes, numbers, dates and texts, one command a line.")

(defvar cmdscript-mode-syntax-table
  (let ((table (make-syntax-table)))
    ;; A "#" is a comment only where a letter is expected, and a text holds
    ;; any byte: the highlighting follows the tokens, not the syntax table.
    (modify-syntax-entry ?# "." table)
    (modify-syntax-entry ?\" "." table)
    (modify-syntax-entry ?\r " " table)
    table)
  "Syntax table for `cmdscript-mode'.")

(defvar cmdscript-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "C-c C-a") #'eglot-code-actions)
    (define-key map (kbd "C-c C-d") #'eldoc-doc-buffer)
    (define-key map (kbd "M-n") #'flymake-goto-next-error)
    (define-key map (kbd "M-p") #'flymake-goto-prev-error)
    map)
  "Keymap for `cmdscript-mode'.")

;;;###autoload
(add-to-list 'auto-mode-alist '("\\.cmdscript\\'" . cmdscript-mode))

;; Before any other way of choosing a coding system: a byte order mark or a
;; "coding:" tag would otherwise be taken from the text, and CRLF line ends
;; converted.
;;;###autoload
(add-to-list 'auto-coding-alist '("\\.cmdscript\\'" . utf-8-unix))

;;;###autoload
(with-eval-after-load 'eglot
  (add-to-list 'eglot-server-programs '(cmdscript-mode "cmdlint" "--lsp")))

(defun cmdscript--eglot-managed ()
  "Show the diagnostics at point before the hover, both in the echo area.
Eglot shows only the first of what eldoc has, and Flymake puts its own
last."
  (when (derived-mode-p 'cmdscript-mode)
    (remove-hook 'eldoc-documentation-functions #'flymake-eldoc-function t)
    (add-hook 'eldoc-documentation-functions #'flymake-eldoc-function -90 t)
    (setq-local eldoc-documentation-strategy #'eldoc-documentation-compose)))
(add-hook 'eglot-managed-mode-hook #'cmdscript--eglot-managed)

;;;###autoload
(define-derived-mode cmdscript-mode prog-mode "cmdscript"
  "Major mode for cmdpack's command scripts.
The buffer holds the file's bytes exactly, as cmdpack reads them: no
final newline is added on saving, and a file named *.cmdscript is read
and written as UTF-8 with its line ends as they are.  Eglot runs
`cmdlint --lsp' for the script's diagnostics, hovers and quick fixes.

\\{cmdscript-mode-map}"
  (setq-local comment-start "# ")
  (setq-local comment-start-skip "#+[ \t]*")
  (setq-local comment-end "")
  (setq-local comment-use-syntax nil)
  (setq-local require-final-newline nil)
  ;; UTF-8 writes every character in the buffer, and a byte that is no part
  ;; of a UTF-8 character (a Latin-1 text) as the byte it was read as: no
  ;; coding system is asked for, and none would convert the file.
  (when (eq buffer-file-coding-system 'utf-8-unix)
    (setq-local select-safe-coding-system-function nil))
  (setq-local font-lock-defaults '(cmdscript-font-lock-keywords))
  (face-remap-add-relative 'flymake-warning 'cmdscript-diagnostic)
  (face-remap-add-relative 'flymake-error 'cmdscript-diagnostic)
  (face-remap-add-relative 'flymake-note 'cmdscript-diagnostic)
  (cond ((not (executable-find "cmdlint"))
         (message "cmdscript: cmdlint is not on PATH: no diagnostics, hovers or quick fixes"))
        ((require 'eglot nil t) (eglot-ensure))
        (t (message "cmdscript: eglot is not installed: no diagnostics, hovers or quick fixes"))))

;;; Record streams edited as their scripts

(defcustom cmdscript-records-order nil
  "The byte order of the record streams that `cmdscript-records-mode' reads.
nil for the host's, `big' for a SPARC host's streams, `little' for an
x86 host's."
  :type '(choice (const :tag "The host's" nil) (const big) (const little))
  :group 'cmdscript)

(defvar-local cmdscript--records nil
  "Where the buffer holds a stream's script: (ORDER MODE).
ORDER is the stream's byte order, as `cmdscript-records-order' has it,
and MODE the major mode that the buffer had before.")
(put 'cmdscript--records 'permanent-local t)

(defun cmdscript--run (program input &rest arguments)
  "Run PROGRAM with ARGUMENTS on the bytes INPUT, a unibyte string.
Return its status, its output and its standard error, a string each,
the status 0 where it succeeded."
  (let ((errors (make-temp-file "cmdscript-")))
    (unwind-protect
        (with-temp-buffer
          (set-buffer-multibyte nil)
          (insert input)
          (let* ((coding-system-for-read 'binary)
                 (coding-system-for-write 'binary)
                 (status (apply #'call-process-region (point-min) (point-max) program t
                                (list t errors) nil arguments)))
            (list status (buffer-string)
                  (with-temp-buffer
                    (insert-file-contents errors)
                    (string-trim (buffer-string))))))
      (delete-file errors))))

(defvar cmdscript--host-big nil
  "Whether this host writes its integers big-endian: `yes' or `no', once known.")

(defun cmdscript--swap-p (order)
  "Whether the records that cmdpack writes here are swapped for ORDER."
  (unless cmdscript--host-big
    (setq cmdscript--host-big
          (if (eq (aref (nth 1 (cmdscript--run "cmdpack" "d A 1\n")) 2) 0) 'yes 'no)))
  (or (and (eq order 'big) (eq cmdscript--host-big 'no))
      (and (eq order 'little) (eq cmdscript--host-big 'yes))))

(defun cmdscript--records-of-buffer (order)
  "The records of the buffer's script, in ORDER, as a unibyte string.
Where cmdpack stops on the script, signal an error with cmdlint's, which
gives its line."
  (let* ((script (save-restriction
                   (widen)
                   (encode-coding-string (buffer-substring-no-properties (point-min) (point-max))
                                         'utf-8-unix)))
         (packed (cmdscript--run "cmdpack" script)))
    (unless (eql (car packed) 0)
      (let ((said (nth 1 (cmdscript--run "cmdlint" script "--format=gnu" "-"))))
        (user-error "The script is not packed: cmdpack stops %s"
                    (if (string-match "^<stdin>:\\([0-9]+:[0-9]+\\): error: \\(.*\\)" said)
                        (format "at line %s: %s" (match-string 1 said) (match-string 2 said))
                      (format "on it: %s" (nth 2 packed))))))
    (if (not (cmdscript--swap-p order))
        (nth 1 packed)
      (let ((swapped (cmdscript--run "cmdswap" (nth 1 packed))))
        (unless (eql (car swapped) 0)
          (user-error "The script is not packed: %s" (nth 2 swapped)))
        (nth 1 swapped)))))

(defun cmdscript--stream-bytes ()
  "Return the bytes of the buffer's stream, or nil.
An unmodified buffer's are its file's; those of a buffer read with no
conversion are its whole text; other buffers hold them no more."
  (save-restriction
   (widen)
   (cond ((and buffer-file-name (not (buffer-modified-p)) (file-exists-p buffer-file-name))
         (let ((file buffer-file-name))
           (with-temp-buffer
             (set-buffer-multibyte nil)
             (insert-file-contents-literally file)
             (buffer-string))))
        ((not enable-multibyte-characters)
         (buffer-string))
        ((memq (coding-system-base buffer-file-coding-system) '(no-conversion raw-text))
         (encode-coding-string (buffer-string) 'no-conversion)))))

(defun cmdscript--replace (bytes multibyte)
  "Put BYTES in the buffer in place of its text, as UTF-8 where MULTIBYTE.
There is no undo back to the other form, and whether the buffer counts
as modified stays."
  (let ((modified (buffer-modified-p))
        (inhibit-read-only t))
    (buffer-disable-undo)
    (erase-buffer)
    (set-buffer-multibyte multibyte)
    (insert (if multibyte (decode-coding-string bytes 'utf-8-unix) bytes))
    (goto-char (point-min))
    (buffer-enable-undo)
    (set-buffer-modified-p modified)))

(defun cmdscript--write-whole (file bytes)
  "Write BYTES to FILE whole: to a new file beside it, renamed over it.
The new file has FILE's permission bits, and a failure leaves FILE as it
was.  A file of more than one name is written in place, which keeps its
names one file, and so is a file whose owner or group the new one does
not have (another user's, or a shared group's), which a rename would
give away, what is no regular file (a FIFO, a device), which a rename
would replace, and a new one, with the default permission bits."
  (let* ((file (file-truename file))
         (attributes (file-attributes file 'integer))
         (temp (when (and attributes (file-regular-p file) (= (file-attribute-link-number attributes) 1))
                 (make-temp-file (expand-file-name (concat "." (file-name-nondirectory file) ".")
                                                   (file-name-directory file)))))
         (made (and temp (file-attributes temp 'integer)))
         (coding-system-for-write 'no-conversion))
    (unwind-protect
        (if (not (and made
                      (eql (file-attribute-user-id made) (file-attribute-user-id attributes))
                      (eql (file-attribute-group-id made) (file-attribute-group-id attributes))))
            (write-region bytes nil file nil 'silent)
          (write-region bytes nil temp nil 'silent)
          (set-file-modes temp (file-modes file))
          (rename-file temp file t)
          (setq temp nil))
      (when temp
        (delete-file temp)))))

(defun cmdscript--records-write ()
  "Save the buffer's script as cmdpack's records of it.
For `write-contents-functions': a script that cmdpack stops on is not
saved, and the error says where."
  (let ((records (cmdscript--records-of-buffer (car cmdscript--records))))
    (cmdscript--write-whole buffer-file-name records)
    (set-buffer-modified-p nil)
    (set-visited-file-modtime)
    (message "Wrote %s as records" buffer-file-name)
    t))

(defun cmdscript--records-revert (_ignore-auto noconfirm)
  "Read the stream again from its file, and show its script.
For `revert-buffer-function': the file holds records, not the script.
Unless NOCONFIRM, ask first, as `revert-buffer' does.  Where the file
cannot be read, the buffer stays as it was; where cmdunpack cannot read
it now, the buffer holds its bytes."
  (when (or noconfirm (yes-or-no-p (format "Revert buffer from file %s? " buffer-file-name)))
    (let ((order (car cmdscript--records))
          (mode (nth 1 cmdscript--records))
          (bytes (let ((file buffer-file-name))
                   (with-temp-buffer
                     (set-buffer-multibyte nil)
                     (insert-file-contents-literally file)
                     (buffer-string)))))
      (setq cmdscript--records nil)
      (cmdscript--replace bytes nil)
      (setq buffer-file-coding-system 'no-conversion)
      (funcall mode)
      (set-buffer-modified-p nil)
      (set-visited-file-modtime)
      (let ((cmdscript-records-order order))
        (cmdscript-records-mode 1)))))

(defun cmdscript--records-pack ()
  "Put the records of the buffer's script in its place, unibyte.
Where cmdpack stops on the script, signal its error and change nothing."
  (let ((records (cmdscript--records-of-buffer (car cmdscript--records))))
    (setq cmdscript--records nil)
    (cmdscript--replace records nil)
    (setq buffer-file-coding-system 'no-conversion)))

(defun cmdscript--records-leave ()
  "Give the buffer its records back before another major mode takes it.
For `change-major-mode-hook', as `hexl-mode' gives a buffer its bytes
back: the new mode drops the hook that saves the script as records, and
would save its text over the stream."
  (when cmdscript--records
    (cmdscript--records-pack)))

;;;###autoload
(define-minor-mode cmdscript-records-mode
  "A record stream's buffer shown and edited as its command script.
The script is what cmdunpack writes of the stream, in `cmdscript-mode',
and saving the buffer writes the records that cmdpack makes of it (in
the byte order of `cmdscript-records-order'), never the script's text.
A script that cmdpack stops on is not saved.  A stream that cmdunpack
cannot read is left as it is, and the message says why.  Turned off, the
buffer holds the records again, as `hexl-mode' gives the bytes back, and
so it does when another major mode takes it."
  :lighter " Records"
  (if cmdscript-records-mode
      (let ((order (or (car cmdscript--records) cmdscript-records-order))
            (mode major-mode)
            (bytes (unless cmdscript--records (cmdscript--stream-bytes))))
        (cond
         (cmdscript--records)
         ((not bytes)
          (setq cmdscript-records-mode nil)
          (message "cmdscript: the buffer holds no stream's bytes: save it, or visit it with `cmdscript-records-find-file'"))
         (t
          (let ((script (apply #'cmdscript--run "cmdunpack" bytes
                               (cdr (assq order '((big "-b") (little "-l")))))))
            (if (not (eql (car script) 0))
                (progn
                  (setq cmdscript-records-mode nil)
                  (message "cmdscript: not turned into its script: %s" (nth 2 script)))
              (cmdscript--replace (nth 1 script) t)
              (setq buffer-file-coding-system 'utf-8-unix)
              (setq cmdscript--records (list order mode))
              (cmdscript-mode)
              (setq cmdscript-records-mode t)
              (setq-local revert-buffer-function #'cmdscript--records-revert)
              (add-hook 'change-major-mode-hook #'cmdscript--records-leave nil t)
              (add-hook 'write-contents-functions #'cmdscript--records-write nil t))))))
    (when cmdscript--records
      (let ((mode (nth 1 cmdscript--records)))
        (condition-case failure
            (cmdscript--records-pack)
          (user-error (setq cmdscript-records-mode t)
                      (signal (car failure) (cdr failure))))
        (funcall mode)))))

;;;###autoload
(defun cmdscript-records-find-file (file &optional order)
  "Visit FILE, a record stream, as its command script.
ORDER is the stream's byte order, `big' or `little' (asked for with a
prefix argument), or nil for `cmdscript-records-order'.  See
`cmdscript-records-mode'."
  (interactive
   (list (read-file-name "Record stream: ")
         (when current-prefix-arg
           (intern (completing-read "Byte order: " '("big" "little") nil t)))))
  (let ((buffer (find-file-noselect file nil t)))
    (switch-to-buffer buffer)
    (let ((cmdscript-records-order (or order cmdscript-records-order)))
      (cmdscript-records-mode 1))
    buffer))

(provide 'cmdscript-mode)

;;; cmdscript-mode.el ends here
