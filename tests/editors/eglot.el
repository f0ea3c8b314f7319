;;; eglot.el --- Emacs's half of tests/editors/run.py  -*- lexical-binding: t -*-

;; Run as `emacs -q --no-site-file -nw -l eglot.el' in a terminal (run.py gives it one under
;; tmux), since eglot does its work from the command loop. It opens the script
;; with the README's set-up, waits for each state that run.py describes in the
;; file named by $CMDLINT_EDITOR_TEST, hovers, applies the code action, asks
;; run.py to type (by creating the file named "ready"), and writes what it saw
;; for run.py to check. A state that does not come within the wait is written as
;; it stands, and the run ends there.

(require 'cl-lib)
(require 'json)
(package-initialize)
(require 'eglot)
(set-language-environment "UTF-8")
(setq inhibit-startup-screen t)

(defvar cmdlint-test
  (let ((json-object-type 'alist) (json-array-type 'list) (json-key-type 'symbol))
    (json-read-file (getenv "CMDLINT_EDITOR_TEST"))))
(defun cmdlint-test-get (&rest keys)
  (let ((value cmdlint-test))
    (dolist (key keys value) (setq value (alist-get key value)))))
(defvar cmdlint-test-results nil)

;; The README's set-up, with the server's command from run.py.
(define-derived-mode cmdscript-mode prog-mode "cmdscript"
  "Major mode for cmdpack's command scripts."
  (setq-local comment-start "# "))
(add-to-list 'auto-mode-alist '("\\.cmdscript\\'" . cmdscript-mode))
(add-to-list 'eglot-server-programs `(cmdscript-mode . ,(cmdlint-test-get 'server)))
(add-hook 'cmdscript-mode-hook #'eglot-ensure)

(defun cmdlint-test-finish (&optional error)
  (when error (push (cons 'error error) cmdlint-test-results))
  (with-temp-file (cmdlint-test-get 'results)
    (insert (json-encode cmdlint-test-results)))
  (kill-emacs 0))

(defmacro cmdlint-test-step (&rest body)
  "BODY in the script's buffer, ending the run with the error's message if it signals one."
  `(condition-case err
       (with-current-buffer (find-file-noselect (cmdlint-test-get 'file)) ,@body)
     (error (cmdlint-test-finish (error-message-string err)))))

(defun cmdlint-test-observe ()
  "The buffer's text and its diagnostics, as the server sent them and as Flymake placed them."
  (let (raw placed)
    (dolist (diagnostic (flymake-diagnostics))
      (let* ((lsp (cdr (assoc 'eglot-lsp-diag (eglot--diag-data diagnostic))))
             (start (plist-get (plist-get lsp :range) :start))
             (end (plist-get (plist-get lsp :range) :end))
             (beg (flymake-diagnostic-beg diagnostic)))
        (push `((line . ,(plist-get start :line)) (character . ,(plist-get start :character))
                (end_line . ,(plist-get end :line)) (end_character . ,(plist-get end :character))
                (severity . ,(plist-get lsp :severity)) (code . ,(plist-get lsp :code))
                (source . ,(plist-get lsp :source)) (message . ,(plist-get lsp :message)))
              raw)
        (push `((line . ,(1- (line-number-at-pos beg t)))
                (byte . ,(- (position-bytes beg)
                            (position-bytes (save-excursion (goto-char beg) (line-beginning-position))))))
              placed)))
    `((text . ,(buffer-substring-no-properties (point-min) (point-max)))
      (raw . ,(vconcat raw)) (placed . ,(vconcat placed)))))

(defun cmdlint-test-keys (seen)
  (sort (mapcar (lambda (d) (format "%s:%s:%s" (alist-get 'line d) (alist-get 'character d) (alist-get 'code d)))
                (alist-get 'raw seen))
        #'string<))

(defun cmdlint-test-settle (step then)
  "Wait for the buffer to hold STEP's text and diagnostics, record them, and go on with THEN."
  (let ((deadline (+ (float-time) (cmdlint-test-get 'wait))))
    (cl-labels
        ((tick ()
           (cmdlint-test-step
            (let* ((seen (cmdlint-test-observe))
                   (done (and (equal (alist-get 'text seen) (cmdlint-test-get 'texts step))
                              (equal (cmdlint-test-keys seen) (cmdlint-test-get 'keys step)))))
              (cond (done (push (cons step seen) cmdlint-test-results) (funcall then))
                    ((> (float-time) deadline)
                     (push (cons step seen) cmdlint-test-results) (cmdlint-test-finish))
                    (t (run-with-timer 0.05 nil #'tick)))))))
      (tick))))

(defun cmdlint-test-goto (line byte)
  (goto-char (point-min))
  (forward-line line)
  (goto-char (byte-to-position (+ (position-bytes (point)) byte))))

(defun cmdlint-test-hover (at)
  (cmdlint-test-goto (nth 0 at) (nth 1 at))
  (let ((reply (jsonrpc-request (eglot--current-server-or-lose) :textDocument/hover
                                (eglot--TextDocumentPositionParams) :timeout (cmdlint-test-get 'wait))))
    (and reply
         (let ((contents (plist-get reply :contents)))
           `((kind . ,(plist-get contents :kind))
             (value . ,(or (plist-get contents :value) (format "%S" contents))))))))

(defun cmdlint-test-code-action ()
  "The code action, through eglot's own way of running one, chosen by its title."
  (cmdlint-test-goto (cmdlint-test-get 'action 'line) (cmdlint-test-get 'action 'byte))
  (let* ((actions (eglot-code-actions (point) nil "quickfix"))
         (titles (mapcar (lambda (action) (plist-get action :title)) actions))
         (chosen (cl-find (cmdlint-test-get 'action 'title) actions
                          :key (lambda (action) (plist-get action :title)) :test #'equal)))
    (push (cons 'action_titles (vconcat titles)) cmdlint-test-results)
    (when chosen
      (eglot--read-execute-code-action (list chosen) (eglot--current-server-or-lose) "quickfix"))))

;; Each step goes on from the one before once its state has come: the
;; waits run on timers, so that the command loop and eglot run between them.
(defun cmdlint-test-run ()
  (cmdlint-test-step
   (switch-to-buffer (current-buffer))
   ;; eglot-ensure connects after the next command; no key has been pressed
   ;; yet, so run what the command loop runs after one.
   (run-hooks 'post-command-hook)
   (cmdlint-test-settle
    'open
    (lambda ()
      (push (cons 'hovers (vconcat (mapcar #'cmdlint-test-hover (cmdlint-test-get 'hovers))))
            cmdlint-test-results)
      (cmdlint-test-code-action)
      (cmdlint-test-settle
       'action
       (lambda ()
         (with-temp-file (cmdlint-test-get 'ready))
         (cmdlint-test-settle 'typed #'cmdlint-test-finish)))))))

(add-hook 'emacs-startup-hook (lambda () (run-with-timer 0 nil #'cmdlint-test-run)))
