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
  (setq-local font-lock-defaults '(cmdscript-font-lock-keywords))
  (face-remap-add-relative 'flymake-warning 'cmdscript-diagnostic)
  (face-remap-add-relative 'flymake-error 'cmdscript-diagnostic)
  (face-remap-add-relative 'flymake-note 'cmdscript-diagnostic)
  (cond ((not (executable-find "cmdlint"))
         (message "cmdscript: cmdlint is not on PATH: no diagnostics, hovers or quick fixes"))
        ((require 'eglot nil t) (eglot-ensure))
        (t (message "cmdscript: eglot is not installed: no diagnostics, hovers or quick fixes"))))

(provide 'cmdscript-mode)

;;; cmdscript-mode.el ends here
