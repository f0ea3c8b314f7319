;;; records.el --- Emacs's half of tests/editors/records.py  -*- lexical-binding: t -*-

;;; Commentary:

;; Carries out the steps of the file named by $CMDPACK_RECORDS_TEST, one by
;; one, in the buffer of the step's name, and writes an answer for each: what
;; the buffer is and what was said.  Run in batch after init.el, which holds
;; the user's set-up.

;;; Code:

(require 'cl-lib)
(require 'json)

(defvar records-test-said nil "What was said since the last answer, newest first.")

(advice-add 'message :around
            (lambda (show format &rest arguments)
              (when format
                (push (apply #'format-message format arguments) records-test-said))
              (apply show format arguments)))

(let* ((config (json-read-file (getenv "CMDPACK_RECORDS_TEST")))
       (steps (append (alist-get 'steps config) nil))
       (buffers (make-hash-table :test #'equal))
       (answers nil)
       (failed nil))
  (condition-case failure
      (dolist (step steps)
        (let* ((op (alist-get 'op step))
               (name (alist-get 'name step))
               (buffer (gethash name buffers)))
          (when buffer
            (set-buffer buffer))
          ;; What is being done, for records.py to say if Emacs falls idle
          ;; before it is done.
          (with-temp-file (alist-get 'progress config)
            (insert (format "the end of step %d (%s of %s)" (length answers) op name)))
          (condition-case refused
              (pcase op
                ("open"
                 (setq buffer (cmdscript-records-find-file
                               (alist-get 'file step)
                               (cdr (assoc (alist-get 'order step) '(("-b" . big) ("-l" . little)))))))
                ("visit"
                 (setq buffer (find-file (alist-get 'file step))))
                ("setline"
                 (goto-char (point-min))
                 (forward-line (alist-get 'line step))
                 (delete-region (point) (line-end-position))
                 (insert (alist-get 'text step)))
                ("append"
                 (goto-char (point-max))
                 (insert (alist-get 'text step)))
                ("save"
                 (when (eq (alist-get 'force step) t)
                   (set-buffer-modified-p t))
                 (save-buffer))
                ("revert"
                 (revert-buffer t t))
                ("revert-ask"
                 ;; Asked whether to revert, the user says no.
                 (cl-letf (((symbol-function 'yes-or-no-p) (lambda (&rest _) nil)))
                   (revert-buffer t)))
                ("narrow"
                 (goto-char (point-min))
                 (forward-line (alist-get 'line step))
                 (narrow-to-region (point) (line-end-position)))
                ("major"
                 (cmdscript-mode))
                ("rename"
                 (rename-file (alist-get 'file step) (alist-get 'to step)))
                ("saveas"
                 (write-file (alist-get 'file step)))
                ("pack"
                 (cmdscript-records-mode -1))
                ("write"
                 ;; The buffer's bytes as they are, to another file.
                 (let ((coding-system-for-write 'no-conversion))
                   (write-region nil nil (alist-get 'file step) nil 'silent)))
                ("close"
                 (set-buffer-modified-p nil)
                 (kill-buffer buffer)
                 (setq buffer nil)))
            (error (push (error-message-string refused) records-test-said)))
          (puthash name buffer buffers)
          (when (alist-get 'snapshot step)
            ;; The file as this step left it, for records.py to compare.
            (copy-file (alist-get 'snapshot step) (alist-get 'copy step) t))
          (push (list (cons 'op op)
                      (cons 'message (mapconcat #'identity (reverse records-test-said) "\n"))
                      (cons 'modified (and buffer (buffer-modified-p buffer) t))
                      (cons 'filetype (if (and buffer (eq (buffer-local-value 'major-mode buffer) 'cmdscript-mode))
                                          "cmdscript" ""))
                      (cons 'records (and buffer (buffer-local-value 'cmdscript-records-mode buffer) t)))
                answers)
          (setq records-test-said nil)))
    (error (setq failed t)
           (push (list (cons 'op "failed") (cons 'message (error-message-string failure))) answers)))
  (with-temp-file (alist-get 'answers config)
    (insert (json-encode (vconcat (mapcar (lambda (a) (mapcar (lambda (p) (if (eq (cdr p) nil) (cons (car p) :json-false) p)) a))
                                          (reverse answers))))))
  (kill-emacs (if failed 1 0)))

;;; records.el ends here
