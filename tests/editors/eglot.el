;;; eglot.el --- Emacs's half of tests/editors/run.py  -*- lexical-binding: t -*-

;; Run as `emacs -nw -l eglot.el' in a terminal (run.py gives it one under
;; tmux), with a fresh HOME whose init.el holds only (require 'cmdscript-mode),
;; found on the load-path of the installed files; eglot does its work from the
;; command loop. It opens the script, waits for each state that run.py
;; describes in the file named by $CMDLINT_EDITOR_TEST, hovers, applies the
;; code action, asks run.py to type (by creating the file named "ready"),
;; applies fix-all, opens a script of its own and formats it, then opens the
;; scripts of odd bytes, saves each unchanged, and writes what it saw
;; for run.py to check. Each wait is for its state, for as long as it takes;
;; what it waits for and what it has seen so far are in the progress file,
;; for run.py to say if Emacs, with its server, falls idle before the state
;; comes.

(require 'cl-lib)
(require 'json)
(require 'jsonrpc)
;; No request of eglot's, nor its connection, gives up after a time: the
;; server may be slow on a busy machine.
(setq jsonrpc-default-request-timeout nil)
(setq eglot-connect-timeout nil)
(setq inhibit-startup-screen t)
;; run.py types with C-n: by lines of the buffer, whatever splits the frame (the
;; warnings of Emacs compiling the site's packages for a fresh HOME, which are
;; kept out of sight too).
(setq line-move-visual nil)
(setq native-comp-async-report-warnings-errors 'silent)

(defvar cmdlint-test
  (let ((json-object-type 'alist) (json-array-type 'list) (json-key-type 'symbol))
    (json-read-file (getenv "CMDLINT_EDITOR_TEST"))))
(defun cmdlint-test-get (&rest keys)
  (let ((value cmdlint-test))
    (dolist (key keys value) (setq value (alist-get key value)))))
(defvar cmdlint-test-results nil)
(defvar cmdlint-test-file (cmdlint-test-get 'file) "The script the steps work in.")

(defun cmdlint-test-finish (&optional error)
  (when error (push (cons 'error error) cmdlint-test-results))
  (with-temp-file (cmdlint-test-get 'results)
    (insert (json-encode cmdlint-test-results)))
  (kill-emacs 0))

(defmacro cmdlint-test-step (&rest body)
  "BODY in the script's buffer, ending the run with the error's message if it signals one."
  `(condition-case err
       (with-current-buffer (find-file-noselect cmdlint-test-file)
         (add-hook 'after-change-functions #'cmdlint-test-poke nil t)
         ,@body)
     (error (cmdlint-test-finish (error-message-string err)))))

(defun cmdlint-test-progress (what &optional step seen)
  "Write the progress file: WHAT is waited for, in STEP, whose state is SEEN, or in none."
  (let ((results (if step (cons (cons step seen) cmdlint-test-results) cmdlint-test-results)))
    (with-temp-file (cmdlint-test-get 'progress)
      (insert (json-encode `((waiting . ,what) (step . ,step) (results . ,results)))))))

;; A wait looks at its state at once, then again after each event that may
;; change it (diagnostics reported, the buffer changed, eldoc's texts come),
;; from the command loop; in between Emacs sleeps, so a wait for what never
;; comes uses no CPU time.
(defvar cmdlint-test-waiting nil
  "The wait, as (WHAT STEP LOOK THEN), or nil.")

(defun cmdlint-test-wait (what step look then)
  "Go on with THEN once LOOK says so, however long that takes.
LOOK returns a cons (DONE . SEEN): whether the wait is over, and the state
of STEP that it saw, which the progress file holds, with WHAT is waited
for; THEN is called with SEEN."
  (setq cmdlint-test-waiting (list what step look then))
  (cmdlint-test-look))

(defun cmdlint-test-look ()
  (pcase cmdlint-test-waiting
    (`(,what ,step ,look ,then)
     (cmdlint-test-step
      (let ((state (funcall look)))
        (cmdlint-test-progress what step (cdr state))
        (when (car state)
          (setq cmdlint-test-waiting nil)
          (funcall then (cdr state))))))))

(defun cmdlint-test-poke (&rest _)
  "Look at the wait's state once what changed it is done."
  (run-with-timer 0 nil #'cmdlint-test-look))

(advice-add 'eglot--report-to-flymake :after #'cmdlint-test-poke)

(defun cmdlint-test-observe ()
  "The buffer's text and its diagnostics, as the server sent them and as Flymake placed them."
  (let (raw placed)
    ;; A diagnostic that an edit left past the end of the buffer is stale:
    ;; the server's next ones replace it.
    (dolist (diagnostic (cl-remove-if (lambda (d) (> (flymake-diagnostic-beg d) (point-max))) (flymake-diagnostics)))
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

(defun cmdlint-test-settle (step then &optional text keys)
  "Wait for the buffer to hold STEP's text and diagnostics, record them, and go on with THEN.
TEXT and KEYS are the step's, where run.py gives them apart from the steps."
  (let ((text (or text (cmdlint-test-get 'texts step)))
        (keys (or keys (cmdlint-test-get 'keys step))))
    (cmdlint-test-wait
     "the step's text and diagnostics" step
     (lambda ()
       (let ((seen (cmdlint-test-observe)))
         (cons (and (equal (alist-get 'text seen) text) (equal (cmdlint-test-keys seen) keys)) seen)))
     (lambda (seen)
       (push (cons step seen) cmdlint-test-results)
       (funcall then)))))

(defun cmdlint-test-goto (line byte)
  (goto-char (point-min))
  (forward-line line)
  (goto-char (byte-to-position (+ (position-bytes (point)) byte))))

(defun cmdlint-test-hover (at)
  (cmdlint-test-goto (nth 0 at) (nth 1 at))
  (cmdlint-test-progress (format "the answer to the hover at %d:%d" (1+ (nth 0 at)) (1+ (nth 1 at))))
  (let ((reply (jsonrpc-request (eglot--current-server-or-lose) :textDocument/hover
                                (eglot--TextDocumentPositionParams))))
    (and reply
         (let ((contents (plist-get reply :contents)))
           `((kind . ,(plist-get contents :kind))
             (value . ,(or (plist-get contents :value) (format "%S" contents))))))))

(defun cmdlint-test-code-action ()
  "The code action, through eglot's own way of running one, chosen by its title."
  (cmdlint-test-goto (cmdlint-test-get 'action 'line) (cmdlint-test-get 'action 'byte))
  (cmdlint-test-progress "the code actions of the kind quickfix")
  (let* ((actions (eglot-code-actions (point) nil "quickfix"))
         (titles (mapcar (lambda (action) (plist-get action :title)) actions))
         (chosen (cl-find (cmdlint-test-get 'action 'title) actions
                          :key (lambda (action) (plist-get action :title)) :test #'equal)))
    (push (cons 'action_titles (vconcat titles)) cmdlint-test-results)
    (when chosen
      (eglot--read-execute-code-action (list chosen) (eglot--current-server-or-lose) "quickfix"))))

;; What the installed set-up gives a script's buffer beside the server: its
;; mode, the face of a comment, the echo area's first line at a diagnostic,
;; the server it shares.
(defun cmdlint-test-setup (comments)
  (font-lock-ensure)
  `((mode . ,(symbol-name major-mode))
    (comments . ,(vconcat (mapcar (lambda (at)
                                    (cmdlint-test-goto (nth 0 at) (nth 1 at))
                                    (format "%s" (get-text-property (point) 'face)))
                                  comments)))
    (coding . ,(symbol-name buffer-file-coding-system))
    ;; On this terminal, where no wavy underline is drawn, a warning's face
    ;; must show on blanks: in inverse video.
    (warning_visible . ,(and (eq (face-attribute 'cmdscript-diagnostic :inverse-video) t)
                             (memq 'cmdscript-diagnostic
                                   (flatten-tree (alist-get 'flymake-warning face-remapping-alist)))
                             t))
    (servers . ,(let ((count 0))
                  (maphash (lambda (_project servers) (setq count (+ count (length servers))))
                           eglot--servers-by-project)
                  count))))

(defun cmdlint-test-echo (at then)
  "Ask eldoc for what it shows at AT, as for the echo area, and go on with THEN with the texts in order."
  (cmdlint-test-goto (nth 0 at) (nth 1 at))
  (let ((shown nil))
    (setq-local eldoc-display-functions
                (list (lambda (docs _interactive) (setq shown (mapcar #'car docs)) (cmdlint-test-poke))))
    (eldoc-print-current-symbol-info t)
    (cmdlint-test-wait "eldoc's diagnostic and hover at the first diagnostic" nil
                       (lambda () (list (cdr shown)))
                       (lambda (_) (funcall then (vconcat shown))))))

(defun cmdlint-test-scripts (scripts)
  "Open each of SCRIPTS, wait for its diagnostics, hover, save it unchanged."
  (if (null scripts)
      (cmdlint-test-finish)
    (let* ((script (car scripts))
           (name (intern (alist-get 'name script))))
      (setq cmdlint-test-file (alist-get 'file script))
      (cmdlint-test-step
       (switch-to-buffer (current-buffer))
       (run-hooks 'post-command-hook)
       (cmdlint-test-settle
        name
        (lambda ()
          (cmdlint-test-step
           (let ((seen (assq name cmdlint-test-results)))
             (setcdr seen (append `((hovers . ,(vconcat (mapcar #'cmdlint-test-hover (alist-get 'hovers script))))
                                    (setup . ,(cmdlint-test-setup (alist-get 'comments script))))
                                  (cdr seen))))
           (cmdlint-test-echo
            (alist-get 'echo script)
            (lambda (shown)
              (cmdlint-test-step
               (push (cons 'echo shown) (cdr (assq name cmdlint-test-results)))
               (set-buffer-modified-p t)
               (save-buffer))
              (cmdlint-test-scripts (cdr scripts))))))
        (alist-get 'text script) (alist-get 'keys script))))))

(defun cmdlint-test-fix-all ()
  "The fix-all action, asked for by its kind (eglot keeps the actions of that very kind), chosen by its title."
  (cmdlint-test-progress "the code actions of the kind source.fixAll.cmdlint")
  (let* ((actions (eglot-code-actions (point-min) (point-max) "source.fixAll.cmdlint"))
         (chosen (cl-find (cmdlint-test-get 'fix_all) actions
                          :key (lambda (action) (plist-get action :title)) :test #'equal)))
    (push (cons 'fix_all_titles (vconcat (mapcar (lambda (action) (plist-get action :title)) actions)))
          cmdlint-test-results)
    (when chosen
      (eglot--read-execute-code-action (list chosen) (eglot--current-server-or-lose) "source.fixAll.cmdlint"))))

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
         (cmdlint-test-settle
          'typed
          (lambda ()
            (cmdlint-test-fix-all)
            (cmdlint-test-settle
             'fixed
             (lambda ()
               (setq cmdlint-test-file (cmdlint-test-get 'layout))
               (cmdlint-test-step
                (switch-to-buffer (current-buffer))
                (run-hooks 'post-command-hook)
                (cmdlint-test-settle
                 'layout
                 (lambda ()
                   (cmdlint-test-step
                    (cmdlint-test-progress "the layout of the script's formatting")
                    (eglot-format-buffer))
                   (cmdlint-test-settle
                    'formatted
                    (lambda () (cmdlint-test-scripts (cmdlint-test-get 'scripts)))))))))))))))))

(add-hook 'emacs-startup-hook (lambda () (run-with-timer 0 nil #'cmdlint-test-run)))
